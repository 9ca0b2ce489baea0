/*
 * Drives the flash manager's requests on the test's own thread and checks what each one leaves
 * behind. A test fills the payload of a request, posts it to the mailbox and serves it at once,
 * with no manager thread running. It then compares the request's status, the logged text, the
 * payload and the files under the test root. The root, the mailbox and the trace hook come from
 * FlashRootTest and are renewed for each test. Byte constants written out by hand fix the file
 * formats, so a change of format shows even if saving and loading still agree.
 */
#include "platform/flash/flashmgr.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/config/config_dict.h"
#include "platform/config/config_ini.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

using flash_test::bytes;
using flash_test::exists;
using flash_test::FlashRootTest;
using flash_test::log_texts;
using flash_test::read_file;
using flash_test::trace_text;
using flash_test::write_file;

// 1.5, -0.25, 0, 155, 160 as little-endian floats.
const std::string kTrimsBytes = bytes({0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x1B, 0x43, 0x00, 0x00, 0x20, 0x43});
// 1, -2, 0.5.
const std::string kAccsBytes =
    bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F});

// Holds one request that a test reuses for several operations. Payload and status carry over from
// one serving to the next, and some tests rely on that.
class FlashMgrTest : public FlashRootTest {
 protected:
  void SetUp() override {
    FlashRootTest::SetUp();
    init_request(&request_);
    // Without a done hook the outcome is read from the status alone; the one test that needs a
    // hook sets its own.
    request_.done = nullptr;
  }

  // Posts the request with the given type and serves it on this thread;
  // returns the texts logged on standard output.
  std::vector<std::string> serve(int32_t type) {
    // The capture starts after the posting, so the returned texts come from the serving alone.
    request_.type = type;
    EXPECT_EQ(flashmgr_post(&request_), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(flash_test::serve_waiting());
    return log_texts(::testing::internal::GetCapturedStdout());
  }

  flash_request_t request_{};
};

// Nothing is served here, so the slots fill up one by one. The eleventh posting is turned away at
// once, without waiting for room.
TEST_F(FlashMgrTest, PostingSetsThePendingStatusAndAFullMailboxRefusesTheEleventh) {
  std::array<flash_request_t, 11> requests{};
  for (size_t i = 0; i < requests.size(); ++i) {
    init_request(&requests[i]);
    // Loads and saves take turns so that both pending statuses are seen.
    int result = i % 2 == 0 ? flashmgr_request_load_trims(&requests[i])
                            : flashmgr_request_save_accs(&requests[i]);
    if (i < kFlashMailboxSlots) {
      EXPECT_EQ(result, 0) << i;
      EXPECT_EQ(requests[i].status, i % 2 == 0 ? kFlashLoadPending : kFlashSavePending);
      EXPECT_EQ(requests[i].type, i % 2 == 0 ? kFlashLoadTrims : kFlashSaveAccs);
    } else {
      EXPECT_EQ(result, -1);
      // A refused request must not look pending, since nobody will ever serve it.
      EXPECT_EQ(requests[i].status, kFlashPosted);
    }
  }
  EXPECT_EQ(flashmgr_post(&request_), -1);
}

TEST_F(FlashMgrTest, EachPostingOperationNamesItsType) {
  struct Row {
    int (*post)(flash_request_t*);
    int32_t type;
    int32_t pending;
  } rows[] = {
      {flashmgr_request_load_config, kFlashLoadConfig, kFlashLoadPending},
      {flashmgr_request_load_trims, kFlashLoadTrims, kFlashLoadPending},
      {flashmgr_request_load_fact_trims, kFlashLoadFactTrims, kFlashLoadPending},
      {flashmgr_request_load_accs, kFlashLoadAccs, kFlashLoadPending},
      {flashmgr_request_load_fact_accs, kFlashLoadFactAccs, kFlashLoadPending},
      {flashmgr_request_save_config, kFlashSaveConfig, kFlashSavePending},
      {flashmgr_request_save_trims, kFlashSaveTrims, kFlashSavePending},
      {flashmgr_request_save_fact_trims, kFlashSaveFactTrims, kFlashSavePending},
      {flashmgr_request_save_accs, kFlashSaveAccs, kFlashSavePending},
      {flashmgr_request_save_fact_accs, kFlashSaveFactAccs, kFlashSavePending},
  };
  // Each request is served before the next is posted, so the mailbox holds one at a time and the
  // status change belongs to this row.
  for (const Row& row : rows) {
    ASSERT_EQ(row.post(&request_), 0);
    EXPECT_EQ(request_.type, row.type);
    EXPECT_EQ(request_.status, row.pending);
    // The configuration types are served without a dictionary, and even then they must end in a
    // status other than pending.
    request_.payload.dictionary = nullptr;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(flash_test::serve_waiting());
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(request_.status, row.pending);  // this request was the one served
  }
}

TEST_F(FlashMgrTest, LoadingMissingTrimsZeroesThePayload) {
  // Nines go in first, so the zeros found afterwards must come from the failed load.
  for (float& w : request_.payload.trims) {
    w = 9.0f;
  }
  EXPECT_EQ(
      serve(kFlashLoadTrims),
      (std::vector<std::string>{"Unable to load trims because file /data/trims.bin is missing"}));
  EXPECT_EQ(request_.status, kFlashLoadFailed);
  for (float w : request_.payload.trims) {
    EXPECT_EQ(w, 0.0f);
  }
  // The message goes two ways, to standard output and to the trace hook, where it ends with a
  // newline.
  EXPECT_NE(trace_text().find("Unable to load trims because file /data/trims.bin is missing\n"),
            std::string::npos);
}

TEST_F(FlashMgrTest, TrimsAreSavedAndLoadedAsFiveLittleEndianFloats) {
  const float trims[] = {1.5f, -0.25f, 0.0f, 155.0f, 160.0f};
  std::copy(std::begin(trims), std::end(trims), request_.payload.trims);
  EXPECT_EQ(serve(kFlashSaveTrims), (std::vector<std::string>{"Kelvane Trims saved"}));
  EXPECT_EQ(request_.status, kFlashSaved);
  EXPECT_EQ(read_file("/data/trims.bin"), kTrimsBytes);
  EXPECT_FALSE(exists("/data/trims.bin.tmp"));

  // Cleared so that the values compared below can only come from the file.
  for (float& w : request_.payload.trims) {
    w = 0.0f;
  }
  EXPECT_EQ(serve(kFlashLoadTrims),
            (std::vector<std::string>{"Kelvane Trims loaded from /data/trims.bin theta = "
                                      "1.500000, phi = -0.250000; psi = 0.000000; "
                                      "gaz_feed_forward = 155.000000"}));
  EXPECT_EQ(request_.status, kFlashLoaded);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(request_.payload.trims[i], trims[i]);
  }
  // Without the hull the second feed-forward applies.
  flashmgr_set_without_shell_hook([]() -> int32_t { return 1; });
  auto texts = serve(kFlashLoadTrims);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("gaz_feed_forward = 160.000000"), std::string::npos);
}

TEST_F(FlashMgrTest, FactoryFilesAreTheEvenTypes) {
  // Saving the factory trims must leave the user's trims.bin alone, which is why its absence is
  // checked too.
  request_.payload.trims[0] = 2.0f;
  serve(kFlashSaveFactTrims);
  EXPECT_TRUE(exists("/data/fact_trims.bin"));
  EXPECT_FALSE(exists("/data/trims.bin"));
  serve(kFlashSaveFactAccs);
  EXPECT_TRUE(exists("/data/fact_accs_infos.bin"));
  serve(kFlashSaveFactHarmonisation);
  EXPECT_TRUE(exists("/data/fact_harmonisation.bin"));
  EXPECT_EQ(
      serve(kFlashLoadFactTrims).at(0).rfind("Kelvane Trims loaded from /data/fact_trims.bin", 0),
      0u);
}

TEST_F(FlashMgrTest, AShortRecordFileIsALoadFailureWithNoPartialData) {
  // Ten of the 20 bytes would fill two floats and a half, yet the first float is 0 afterwards: a
  // short file is treated like a missing one and the trims are zeroed.
  write_file("/data/trims.bin", kTrimsBytes.substr(0, 10));
  request_.payload.trims[0] = 9.0f;
  serve(kFlashLoadTrims);
  EXPECT_EQ(request_.status, kFlashLoadFailed);
  EXPECT_EQ(request_.payload.trims[0], 0.0f);

  // Nine floats need 36 bytes, so one is missing. Unlike the trims, the harmonisation payload
  // stays as it was, even in the last float, which a partial read would have changed.
  write_file("/data/harmonisation.bin", std::string(35, '\x01'));
  request_.payload.harmonisation[8] = 7.0f;
  serve(kFlashLoadHarmonisation);
  EXPECT_EQ(request_.status, kFlashLoadFailed);
  EXPECT_EQ(request_.payload.harmonisation[8], 7.0f);
}

TEST_F(FlashMgrTest, AccelerometerDataRoundTripsAndAMissingFileZeroesOnlyTheFirstWord) {
  const float accs[] = {1.0f, -2.0f, 0.5f};
  std::copy(std::begin(accs), std::end(accs), request_.payload.accs);
  ::testing::internal::CaptureStdout();
  request_.type = kFlashSaveAccs;
  // This goes past the mailbox and calls the serving function directly, so the type is set by hand
  // and no post is needed.
  flashmgr_serve(&request_);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Logged, then printed once more on its own.
  EXPECT_EQ(log_texts(out), (std::vector<std::string>{"Kelvane Accs Infos", "Kelvane Accs Infos"}));
  EXPECT_EQ(request_.status, kFlashSaved);
  EXPECT_EQ(read_file("/data/accs_infos.bin"), kAccsBytes);

  EXPECT_EQ(serve(kFlashLoadAccs),
            (std::vector<std::string>{"Kelvane Accs Infos loaded from /data/accs_infos.bin: "
                                      "val(0) = 1.000000; val(1) = -2.000000; val(2) = 0.500000"}));
  EXPECT_EQ(request_.status, kFlashLoaded);

  // Here the failure is expected to leave words 1 and 2 from the load before it, so callers must
  // go by the status and not by zeros in the payload.
  EXPECT_EQ(serve(kFlashLoadFactAccs),
            (std::vector<std::string>{
                "Unable to load data because file /data/fact_accs_infos.bin is missing"}));
  EXPECT_EQ(request_.status, kFlashLoadFailed);
  EXPECT_EQ(request_.payload.accs[0], 0.0f);
  EXPECT_EQ(request_.payload.accs[1], -2.0f);
  EXPECT_EQ(request_.payload.accs[2], 0.5f);
}

TEST_F(FlashMgrTest, HarmonisationLoadPrintsTheMatrixAndAMissingFileKeepsThePayload) {
  const float identity[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(std::begin(identity), std::end(identity), request_.payload.harmonisation);
  EXPECT_EQ(serve(kFlashSaveHarmonisation),
            (std::vector<std::string>{"Kelvane harmonisation saved"}));
  std::string golden;
  for (float v : identity) {
    // The number 1.0f is 0x3F800000, stored as 00 00 80 3F. Nine floats give a file of 36 bytes.
    golden += v == 1.0f ? bytes({0x00, 0x00, 0x80, 0x3F}) : bytes({0, 0, 0, 0});
  }
  EXPECT_EQ(read_file("/data/harmonisation.bin"), golden);

  trace_text().clear();
  serve(kFlashLoadHarmonisation);
  EXPECT_EQ(request_.status, kFlashLoaded);
  // The matrix is one message over several lines, which log_texts would cut apart, so the whole
  // text is looked up in the trace instead.
  EXPECT_NE(trace_text().find("Kelvane Harmonisation loaded from /data/harmonisation.bin\n"
                              "                                  [ 1.000000, 0.000000, 0.000000\n"
                              "  0.000000, 1.000000, 0.000000\n"
                              "  0.000000, 0.000000, 1.000000\n"),
            std::string::npos)
      << trace_text();

  // The load before this left 1 in the middle of the matrix. The 3 shows that a missing file
  // changes nothing, where missing trims would have been zeroed.
  request_.payload.harmonisation[4] = 3.0f;
  EXPECT_EQ(serve(kFlashLoadFactHarmonisation),
            (std::vector<std::string>{"Unable to load Harmonisation because file "
                                      "/data/fact_harmonisation.bin is missing"}));
  EXPECT_EQ(request_.status, kFlashLoadFailed);
  EXPECT_EQ(request_.payload.harmonisation[4], 3.0f);
}

TEST_F(FlashMgrTest, AFailedSaveReportsItAndKeepsTheOldFile) {
  write_file("/data/trims.bin", kTrimsBytes);
  // The temporary file cannot be made where a folder stands.
  std::filesystem::create_directories(flash_test::host_path("/data/trims.bin.tmp"));
  std::filesystem::create_directories(flash_test::host_path("/data/accs_infos.bin.tmp"));
  std::filesystem::create_directories(flash_test::host_path("/data/harmonisation.bin.tmp"));
  // This value must not reach trims.bin. The record is written to the temporary file first, so
  // when that cannot be opened the old 20 bytes remain.
  request_.payload.trims[0] = 42.0f;
  EXPECT_EQ(serve(kFlashSaveTrims), (std::vector<std::string>{"Unable to save Kelvane Trims"}));
  EXPECT_EQ(request_.status, kFlashSaveFailed);
  EXPECT_EQ(read_file("/data/trims.bin"), kTrimsBytes);

  ::testing::internal::CaptureStdout();
  request_.type = kFlashSaveAccs;
  flashmgr_serve(&request_);
  // The failure text appears twice for the accelerometer data, just as the success text does; the
  // other two saves report once.
  EXPECT_EQ(log_texts(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"Unable to save Kelvane Accs Infos",
                                      "Unable to save Kelvane Accs Infos"}));
  EXPECT_EQ(request_.status, kFlashSaveFailed);
  EXPECT_EQ(serve(kFlashSaveHarmonisation),
            (std::vector<std::string>{"Unable to save Kelvane harmonisation"}));
  EXPECT_EQ(request_.status, kFlashSaveFailed);
}

TEST_F(FlashMgrTest, ConfigurationIsSavedAndLoadedThroughTheDictionary) {
  config_dict_t* dict = config_dict_new(0);
  int32_t demo = 1;
  // The dictionary keeps the address of demo, so saving reads the variable and loading writes to
  // it. demo therefore has to outlive the dictionary's use.
  config_dict_register(dict, "GENERAL:navdata_demo", config_type_t::kBoolean, &demo, nullptr,
                       kConfigFileWins);
  request_.payload.dictionary = dict;
  EXPECT_EQ(serve(kFlashSaveConfig), (std::vector<std::string>{"Kelvane Configuration saved"}));
  EXPECT_EQ(request_.status, kFlashSaved);
  EXPECT_EQ(read_file("/data/config.ini"),
            "\n[GENERAL]\nnavdata_demo                   = TRUE\n\n");
  EXPECT_FALSE(exists("/data/config.ini.tmp"));

  // Set to 0 so that the 1 seen after the load must come from the TRUE in the file.
  demo = 0;
  EXPECT_EQ(serve(kFlashLoadConfig), (std::vector<std::string>{"Kelvane Config loaded OK"}));
  EXPECT_EQ(request_.status, kFlashLoaded);
  EXPECT_EQ(demo, 1);
  // The request just borrows the dictionary: the test made it and frees it once the last serving
  // is over.
  config_dict_free(dict);
}

TEST_F(FlashMgrTest, AMissingOrBrokenConfigurationFailsToLoad) {
  config_dict_t* dict = config_dict_new(0);
  request_.payload.dictionary = dict;
  EXPECT_EQ(serve(kFlashLoadConfig), (std::vector<std::string>{"Kelvane Config loaded FAIL"}));
  EXPECT_EQ(request_.status, kFlashLoadFailed);

  write_file("/data/config.ini", "[GENERAL]\nnavdata_demo = TRUE");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(serve(kFlashLoadConfig), (std::vector<std::string>{"Kelvane Config loaded FAIL"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cfgstore: input line too long in file (line 2)\n");
  EXPECT_EQ(request_.status, kFlashLoadFailed);
  config_dict_free(dict);
}

TEST_F(FlashMgrTest, AFailedConfigurationSaveKeepsTheOldFileAndSaysNothing) {
  write_file("/data/config.ini", "old");
  std::filesystem::create_directories(flash_test::host_path("/data/config.ini.tmp"));
  config_dict_t* dict = config_dict_new(0);
  request_.payload.dictionary = dict;
  // Unlike a failed trims save, this one logs nothing, so the status is the one sign of the
  // failure.
  EXPECT_EQ(serve(kFlashSaveConfig), (std::vector<std::string>{}));
  EXPECT_EQ(request_.status, kFlashSaveFailed);
  EXPECT_EQ(read_file("/data/config.ini"), "old");
  config_dict_free(dict);
}

TEST_F(FlashMgrTest, ALogBufferIsAppendedAndEmptiedInEitherCase) {
  flash_log_area_t area{};
  // Just the first three bytes of the area count as used, and those alone follow the old "xy" in
  // the file.
  area.used = 3;
  area.data[0] = 'a';
  area.data[1] = 'b';
  area.data[2] = 'c';
  request_.payload.log = &area;
  write_file("/data/syslog.bin", "xy");
  trace_text().clear();
  EXPECT_EQ(serve(kFlashSaveSyslog), (std::vector<std::string>{"Beginning syslog dump in flash",
                                                               "Syslog dump in flash done"}));
  EXPECT_EQ(request_.status, kFlashSaved);
  EXPECT_EQ(read_file("/data/syslog.bin"), "xyabc");
  // Serving sets used back to 0, which frees the area for new text.
  EXPECT_EQ(area.used, 0u);
  EXPECT_EQ(trace_text(), "");  // standard output only

  std::filesystem::remove(flash_test::host_path("/data/syslog.bin"));
  // A folder under the file's name makes the open for appending fail.
  std::filesystem::create_directories(flash_test::host_path("/data/syslog.bin"));
  area.used = 3;
  EXPECT_EQ(serve(kFlashSaveSyslog),
            (std::vector<std::string>{"Beginning syslog dump in flash",
                                      "Unable to do syslog dump in flash (fopen failed)"}));
  EXPECT_EQ(request_.status, kFlashSaveFailed);
  // The area is emptied after a failure as well, so the three bytes are dropped and not kept for
  // another try.
  EXPECT_EQ(area.used, 0u);
}

TEST_F(FlashMgrTest, ResetEmptiesTheIncidentFilesAndRemovesTheStoredLogs) {
  write_file("/data/exception.bin", "1234");
  write_file("/data/emergency.bin", std::string(44, 'e'));
  write_file("/data/syslog.bin", "log");
  // The numbered logs are removed from 0 upwards until one is missing. 0 and 1 go, 2 does not
  // exist, and so 3 stays.
  write_file("/data/syslog.bin0", "b0");
  write_file("/data/syslog.bin1", "b1");
  write_file("/data/syslog.bin3", "b3");  // after a gap: not reached
  EXPECT_EQ(serve(kFlashReset),
            (std::vector<std::string>{"Exceptions, emergencies & logs resetted"}));
  EXPECT_EQ(request_.status, kFlashResetDone);
  // The two incident files are cut to length 0 but stay in place, while the logs are deleted.
  EXPECT_TRUE(exists("/data/exception.bin"));
  EXPECT_EQ(read_file("/data/exception.bin"), "");
  EXPECT_EQ(read_file("/data/emergency.bin"), "");
  EXPECT_FALSE(exists("/data/syslog.bin"));
  EXPECT_FALSE(exists("/data/syslog.bin0"));
  EXPECT_FALSE(exists("/data/syslog.bin1"));
  EXPECT_TRUE(exists("/data/syslog.bin3"));
}

TEST_F(FlashMgrTest, UnsupportedTypesGetStatusOne) {
  // Type 18 and type 0 are both refused with a message and keep the status kFlashPosted, neither
  // done nor failed. kFlashRequestNothing ends the same way but in silence.
  EXPECT_EQ(serve(18), (std::vector<std::string>{"Asking for an IO that is not supported"}));
  EXPECT_EQ(request_.status, kFlashPosted);
  EXPECT_EQ(serve(0), (std::vector<std::string>{"Asking for an IO that is not supported"}));
  EXPECT_EQ(serve(kFlashRequestNothing), (std::vector<std::string>{}));
  EXPECT_EQ(request_.status, kFlashPosted);
}

// The hook below captures nothing, so it reports through these two globals.
int g_done_calls = 0;
int32_t g_status_seen_when_done = 0;

TEST_F(FlashMgrTest, TheDoneHookRunsAfterTheFinalStatus) {
  request_.done = [](flash_request_t* request) {
    ++g_done_calls;
    g_status_seen_when_done = request->status;
  };
  // Reset here because the globals outlive the test and would keep counting if it ran again in the
  // same process.
  g_done_calls = 0;
  serve(kFlashSaveTrims);
  EXPECT_EQ(g_done_calls, 1);
  // The hook has to see kFlashSaved. If it ran before the status was set, it would see the pending
  // one or an earlier value.
  EXPECT_EQ(g_status_seen_when_done, kFlashSaved);
}

TEST_F(FlashMgrTest, NothingIsPostedBeforeTheMailboxExists) {
  // Takes away the mailbox that SetUp made, so that posting and serving run without one.
  flashmgr_mailbox_destroy();
  EXPECT_EQ(flashmgr_request_load_trims(&request_), -1);
  EXPECT_EQ(request_.status, kFlashPosted);
  // Without a mailbox this returns -1 at once and does not wait for a request.
  EXPECT_EQ(flashmgr_serve_next(), -1);
  // Made again so that TearDown has a mailbox to destroy.
  ASSERT_EQ(flashmgr_mailbox_create(), 0);
}

}  // namespace
