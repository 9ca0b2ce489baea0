/*
 * Runs the configuration store from start-up to saved file, with a flash root for testing and a
 * flash manager that the tests serve by hand. A key table ties fields of a test record to
 * dictionary keys; config_init loads the file, and config_store_bind then settles file values
 * against program values and asks for a save. Remote sets change the record through the same
 * dictionary and queue further saves, which reach the file when a test serves the request. Log
 * lines, callback counts, the request's status and the file's text are compared along the way.
 */
#include "platform/config/config_store.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/syslog.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

using flash_test::log_texts;
using flash_test::read_file;
using flash_test::trace_text;
using flash_test::write_file;

// The record that the key table describes by field offsets, so a field can move without touching
// the table. String fields have the size kConfigStringSize.
struct test_record_t {
  char version[kConfigStringSize];
  int32_t level;
  char name[kConfigStringSize];
  char secret[kConfigStringSize];
  int32_t locked;
};

// Counts runs of the callback tied to "test:level". Binding runs it too, so tests that look at a
// later change clear it first.
int g_level_changes = 0;
int on_level() {
  ++g_level_changes;
  return 0;
}
// Counts calls of the busy hook, which runs on remote sets whether they are accepted or refused.
int g_busy = 0;
void on_busy() {
  ++g_busy;
}

// Covers the cases the store tells apart: keys the program owns (version, locked), keys a file or
// a remote set may change (level, name), and a secret one. Table order matters, as it decides the
// order of the printed list and of the keys in a fresh file.
constexpr config_key_t kKeys[] = {
    {"TEST:version", config_type_t::kString, offsetof(test_record_t, version), kConfigProgramWins,
     config_changed_nop},
    {"TEST:level", config_type_t::kInt, offsetof(test_record_t, level), kConfigFileWins, on_level},
    {"TEST:name", config_type_t::kString, offsetof(test_record_t, name), kConfigFileWins,
     config_changed_nop},
    {"TEST:secret", config_type_t::kString, offsetof(test_record_t, secret),
     kConfigFileWins | kConfigFlagSecret, config_changed_nop},
    {"OTHER:locked", config_type_t::kInt, offsetof(test_record_t, locked), kConfigProgramWins,
     config_changed_nop},
};
// Names the key that holds the version and the text that binding puts there.
constexpr config_table_t kTable{kKeys, "test:version", "2.3.4"};

// The version differs from the table's "2.3.4" on purpose, so finding 2.3.4 in the record proves
// that binding wrote it.
const test_record_t kDefaults = {"0.0.0", 1, "default name", "", 77};

// The file expected when none existed before: the table's keys in order, with section names
// spelled as in the table. The secret gets a line like the others.
const char kFreshFile[] =
    "\n[TEST]\n"
    "version                        = 2.3.4\n"
    "level                          = 1\n"
    "name                           = default name\n"
    "secret                         = \n"
    "\n[OTHER]\n"
    "locked                         = 77\n"
    "\n";

// Gives each test its own start state: hook installed, counters at zero and the record back at its
// defaults. Tests choose themselves when to call start(), as some first write a file.
class ConfigStoreTest : public flash_test::FlashRootTest {
 protected:
  void SetUp() override {
    FlashRootTest::SetUp();
    ASSERT_EQ(syslog_init(), 0);
    config_set_busy_hook(on_busy);
    g_busy = 0;
    g_level_changes = 0;
    record_ = kDefaults;
  }
  void TearDown() override {
    // The hook is removed so that on_busy is not called by code running after the test.
    config_set_busy_hook(nullptr);
    FlashRootTest::TearDown();
  }

  // Start-up as a program does it; returns the texts logged.
  std::vector<std::string> start(int32_t mode = 0) {
    ::testing::internal::CaptureStdout();
    // The order matters: init reads the file, and binding then applies what was read to the
    // record. Output of both is captured together, so the returned texts cover the whole start-up.
    EXPECT_EQ(config_init(mode), 0);
    EXPECT_EQ(config_store_bind(&kTable, &record_), 0);
    return log_texts(::testing::internal::GetCapturedStdout());
  }

  // Answers waiting flash requests on the test's own thread and returns the texts logged
  // meanwhile. Until a test calls this, a queued save stays pending, which makes the states in
  // between visible.
  static std::vector<std::string> serve() {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(flash_test::serve_waiting());
    return log_texts(::testing::internal::GetCapturedStdout());
  }

  // Logs a remote set and returns what it logged on standard output.
  static std::vector<std::string> remote_set(const char* key, const char* value, int expected = 0) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(config_remote_set(key, value), expected);
    return log_texts(::testing::internal::GetCapturedStdout());
  }

  test_record_t record_{};
};

// Two digits per part turn "2.3.4" into 00020304 in the log. The save is only queued by binding;
// the file is compared after it has been served.
TEST_F(ConfigStoreTest, WithoutAFileTheBindingCreatesItWithEveryDefault) {
  EXPECT_EQ(start(),
            (std::vector<std::string>{"Creating configuration file...", "SW VERSION : 00020304"}));
  EXPECT_EQ(config_request()->status, kFlashSavePending);
  EXPECT_EQ(flashmgr_pending_count(), 1);
  EXPECT_STREQ(record_.version, "2.3.4");
  EXPECT_EQ(g_level_changes, 1);  // each callback runs once at binding
  EXPECT_EQ(serve(), (std::vector<std::string>{"Kelvane Configuration saved"}));
  EXPECT_EQ(config_request()->status, kFlashSaved);
  EXPECT_EQ(read_file("/data/config.ini"), kFreshFile);
}

// Level and name come from the file, while version 9.9 and locked 5 give way to the program's
// values. The rewritten file shows 0x10 as decimal 16, keeps the file's lower-case section names
// and gains the missing "secret" key.
TEST_F(ConfigStoreTest, TheFileWinsForClientKeysAndTheProgramForItsOwn) {
  write_file("/data/config.ini",
             "[test]\nversion = 9.9\nlevel = 0x10\nname = from file\n[other]\nlocked = 5\n");
  EXPECT_EQ(start(), (std::vector<std::string>{"SW VERSION : 00020304"}));
  EXPECT_EQ(record_.level, 16);
  EXPECT_STREQ(record_.name, "from file");
  EXPECT_STREQ(record_.version, "2.3.4");
  EXPECT_EQ(record_.locked, 77);
  serve();
  EXPECT_EQ(read_file("/data/config.ini"),
            "\n[test]\n"
            "version                        = 2.3.4\n"
            "level                          = 16\n"
            "name                           = from file\n"
            "secret                         = \n"
            "\n[other]\n"
            "locked                         = 77\n"
            "\n");
}

// An older table: every key from the file, no version written back.
constexpr config_key_t kOlderKeys[] = {
    {"TEST:version", config_type_t::kString, offsetof(test_record_t, version), kConfigFileWins,
     config_changed_nop},
};
// A null version text means that binding has nothing to write over the version key.
constexpr config_table_t kOlderTable{kOlderKeys, "test:version", nullptr};

// The file's version has to survive in the record and in the dictionary. A version with two parts
// is filled up with zero for the log: 9.9 gives 00090900.
TEST_F(ConfigStoreTest, ATableWithoutVersionTextKeepsTheFilesVersion) {
  write_file("/data/config.ini", "[test]\nversion = 9.9\n");
  ::testing::internal::CaptureStdout();
  config_init(0);
  config_store_bind(&kOlderTable, &record_);
  EXPECT_EQ(log_texts(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"SW VERSION : 00090900"}));
  EXPECT_STREQ(record_.version, "9.9");
  EXPECT_STREQ(config_dict_get_string(config_dictionary(), "test:version", ""), "9.9");
}

// In mode 1 the load is answered by the flash manager, played here by a second thread. Binding has
// to wait for that answer, otherwise level would stay at its default of 1 instead of 3.
TEST_F(ConfigStoreTest, AFlashManagerLoadIsWaitedForAtBinding) {
  write_file("/data/config.ini", "[test]\nlevel = 3\n");
  std::thread server([] {
    ::testing::internal::CaptureStdout();
    flashmgr_serve_next();
    ::testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(config_init(1), 0);
  EXPECT_EQ(config_store_bind(&kTable, &record_), 0);
  server.join();
  EXPECT_EQ(record_.level, 3);
}

// Binding a null record is the way to unbind: the table's keys vanish from the dictionary.
TEST_F(ConfigStoreTest, RegisteringWithoutRecordRemovesEveryKey) {
  start();
  EXPECT_EQ(config_store_register(&kTable, nullptr), 0);
  EXPECT_EQ(config_dict_lookup(config_dictionary(), "test:level"), nullptr);
  EXPECT_EQ(config_dict_lookup(config_dictionary(), "other:locked"), nullptr);
}

TEST_F(ConfigStoreTest, ARemoteSetChangesAClientKeyRunsItsCallbackAndQueuesOneSave) {
  start();
  serve();
  // Start-up has already run the callback once, so the count restarts here.
  g_level_changes = 0;
  EXPECT_EQ(
      remote_set("test:level", "42"),
      (std::vector<std::string>{"Setting toy's configuration for param:test:level with value:42"}));
  EXPECT_EQ(record_.level, 42);
  EXPECT_EQ(g_level_changes, 1);
  EXPECT_EQ(g_busy, 1);
  EXPECT_EQ(config_request()->status, kFlashSavePending);
  EXPECT_EQ(flashmgr_pending_count(), 1);
  // A second change before the save is served queues nothing more.
  remote_set("test:level", "43");
  EXPECT_EQ(flashmgr_pending_count(), 1);
  EXPECT_EQ(g_busy, 2);
  serve();
  EXPECT_NE(read_file("/data/config.ini").find("level                          = 43\n"),
            std::string::npos);
}

// An upper-case key is refused even though its lower-case form is a client key. The busy hook
// still runs for the three attempts, but no value changes and no save is queued.
TEST_F(ConfigStoreTest, AProgramKeyAnUnknownKeyAndAnUpperCaseKeyAreRefused) {
  start();
  serve();
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {{"other:locked", "1"}, {"test:nothing", "1"}, {"TEST:LEVEL", "5"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    std::string key = row.key;
    EXPECT_EQ(remote_set(row.key, row.value, -1),
              (std::vector<std::string>{
                  "Setting toy's configuration for param:" + key + " with value:" + row.value,
                  "No permission to set toy's configuration for param:" + key +
                      " with value:" + row.value}));
  }
  EXPECT_EQ(record_.locked, 77);
  EXPECT_EQ(record_.level, 1);
  EXPECT_EQ(g_busy, 3);
  EXPECT_EQ(flashmgr_pending_count(), 0);
  EXPECT_EQ(config_request()->status, kFlashSaved);
}

// Runs without start(), so a missing key or value has to be turned down before any dictionary is
// needed. The hook has run by then, hence a count of 2.
TEST_F(ConfigStoreTest, TheBusyHookRunsEvenForAnEmptyCommand) {
  EXPECT_EQ(config_remote_set(nullptr, "x"), -1);
  EXPECT_EQ(config_remote_set("test:level", nullptr), -1);
  EXPECT_EQ(g_busy, 2);
}

// Looks for the value in the places a log text reaches: standard output, the trace and the stored
// log. The record itself must hold the real text.
TEST_F(ConfigStoreTest, ASecretValueIsNeverLogged) {
  start();
  serve();
  // Drops what start-up traced, so the search below covers the set alone.
  trace_text().clear();
  EXPECT_EQ(remote_set("test:secret", "hunter2"),
            (std::vector<std::string>{
                "Setting toy's configuration for param:test:secret with value:********"}));
  EXPECT_STREQ(record_.secret, "hunter2");
  EXPECT_EQ(trace_text().find("hunter2"), std::string::npos);
  uint8_t stored[kFlashLogDataSize];
  uint32_t used = syslog_copy_current(stored, sizeof(stored));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), used).find("hunter2"), std::string::npos);
  // Not even when the key is refused for its case.
  EXPECT_EQ(remote_set("TEST:SECRET", "hunter3", -1).at(1),
            "No permission to set toy's configuration for param:TEST:SECRET with value:********");
}

// These values would not come back from the file as they were: blanks at the ends are stripped,
// and line ends or double quotes would break the line. They are refused before the record or the
// mailbox is touched.
TEST_F(ConfigStoreTest, AValueTheFileWouldChangeIsRefused) {
  start();
  serve();
  const char* values[] = {"with \"quote\"", "two\nlines", "cr\r", " leading", "trailing ", "\ttab"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(config_remote_set("test:name", value), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Value refused for toy's configuration param:test:name\n"),
              std::string::npos);
  }
  EXPECT_STREQ(record_.name, "default name");
  EXPECT_EQ(flashmgr_pending_count(), 0);
  // Inner blanks, quotes of the other kind and comment characters are kept.
  remote_set("test:name", "it's a #1; name\\");
  serve();
  // A second start-up from the saved file. The record goes back to its defaults first, so the name
  // can only come from the file.
  config_init(0);
  record_ = kDefaults;
  config_store_bind(&kTable, &record_);
  EXPECT_STREQ(record_.name, "it's a #1; name\\");
}

// Covers a change that arrives after the writer has already passed over the dictionary. Such a
// change must not rely on the save in progress, so it gets a second one once the first is
// complete.
TEST_F(ConfigStoreTest, AChangeMadeWhileTheFileIsWrittenGetsASaveOfItsOwn) {
  start();
  serve();
  remote_set("test:level", "5");
  ASSERT_EQ(flashmgr_pending_count(), 1);
  // The flash manager has begun writing the file of that save...
  char* text = nullptr;
  size_t size = 0;
  FILE* elsewhere = open_memstream(&text, &size);
  // Writing to another stream puts the store in the state of a save under way, while the request
  // itself stays in the mailbox.
  config_save_locked(elsewhere, config_dictionary());
  fclose(elsewhere);
  free(text);
  // ...when another change comes: nothing is queued yet.
  remote_set("test:level", "6");
  EXPECT_EQ(flashmgr_pending_count(), 1);
  // Once the first save completes, one more is queued, and it holds the change.
  serve();
  EXPECT_EQ(flashmgr_pending_count(), 1);
  EXPECT_EQ(config_request()->status, kFlashSavePending);
  serve();
  EXPECT_EQ(flashmgr_pending_count(), 0);
  EXPECT_EQ(config_request()->status, kFlashSaved);
  EXPECT_NE(read_file("/data/config.ini").find("level                          = 6\n"),
            std::string::npos);
}

// The save queued by start() is still pending here, so the wait has something to wait for until
// the second thread serves it.
TEST_F(ConfigStoreTest, WaitSaveReturnsOnceTheSaveIsAnswered) {
  start();
  std::thread server([] {
    ::testing::internal::CaptureStdout();
    flashmgr_serve_next();
    ::testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(config_wait_save(), 0);
  EXPECT_EQ(config_request()->status, kFlashSaved);
  server.join();
}

// When the mailbox has no free slot, the request falls back to kFlashPosted instead of staying
// marked as pending. Otherwise the next change would trust a save that was never queued. After the
// other requests are served, the set to 9 queues normally.
TEST_F(ConfigStoreTest, AFullMailboxLosesTheSaveAndTheNextChangeQueuesAgain) {
  start();
  serve();
  std::vector<flash_request_t> others(kFlashMailboxSlots);
  for (flash_request_t& other : others) {
    init_request(&other);
    other.type = kFlashRequestNothing;
    ASSERT_EQ(flashmgr_post(&other), 0);
  }
  remote_set("test:level", "8");
  EXPECT_EQ(config_request()->status, kFlashPosted);
  for (size_t i = 0; i < others.size(); ++i) {
    serve();
  }
  remote_set("test:level", "9");
  EXPECT_EQ(config_request()->status, kFlashSavePending);
  EXPECT_EQ(flashmgr_pending_count(), 1);
}

// Keeps the length of each piece besides the joined text, so a test can tell how the output was
// split.
struct print_capture_t {
  std::string text;
  std::vector<int32_t> lengths;
};

// Takes the byte count through the pointer and appends by count, not as a C string, so the closing
// zero byte is kept.
int sink(void* context, const void* data, int32_t* length) {
  auto* capture = static_cast<print_capture_t*>(context);
  capture->text.append(static_cast<const char*>(data), static_cast<size_t>(*length));
  capture->lengths.push_back(*length);
  return 0;
}

// Five keys and the closing zero byte make six calls, the last of length 1. The zero byte is added
// to the expected text separately, since a literal converted to a string would end there. A null
// context or a null sink gives -1.
TEST_F(ConfigStoreTest, PrintSendsEachKeyInTableOrderThenOneZeroByte) {
  start();
  print_capture_t capture;
  EXPECT_EQ(config_store_print(&kTable, &capture, sink), 0);
  EXPECT_EQ(capture.text, std::string("TEST:version = 2.3.4\n"
                                      "TEST:level = 1\n"
                                      "TEST:name = default name\n"
                                      "TEST:secret = \n"
                                      "OTHER:locked = 77\n") +
                              std::string(1, '\0'));
  EXPECT_EQ(capture.lengths.size(), 6u);
  EXPECT_EQ(capture.lengths.back(), 1);
  EXPECT_EQ(config_store_print(&kTable, nullptr, sink), -1);
  EXPECT_EQ(config_store_print(&kTable, &capture, nullptr), -1);
}

// The save request must point at the current dictionary after a reset, or later saves would write
// the wrong one. With no bindings left, a remote set logs two lines: the attempt and the refusal.
TEST_F(ConfigStoreTest, ResettingTheDictionaryDropsEveryBinding) {
  start();
  EXPECT_EQ(config_reset_dictionary(), 0);
  EXPECT_EQ(config_dictionary()->count, 0);
  EXPECT_EQ(config_request()->payload.dictionary, config_dictionary());
  EXPECT_EQ(remote_set("test:level", "4", -1).size(), 2u);
}

}  // namespace
