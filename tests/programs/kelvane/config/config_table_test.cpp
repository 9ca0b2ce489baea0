/*
 * Tests a table of configuration keys against the global config_record: its contents, its file on
 * a simulated flash root, remote sets, printing and the generated accessors. The fixture resets
 * the record and opens a stub sensor link, so a test can call start(), which loads the file, binds
 * the record and serves the queued save. Saves are only queued by the code under test; a test has
 * to call serve_waiting() before it looks at the file. The accessor tests work on the record alone
 * and skip start().
 */
#include "programs/kelvane/config/config_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"
#include "tests/platform/flash/flash_test_support.h"
#include "tests/programs/kelvane/config/fresh_config_file.h"

namespace {

using flash_test::log_texts;
using flash_test::read_file;
using flash_test::write_file;

// Binding runs the ultrasound-rate callback, which waits for an open sensor
// link: this test has no sensor board, so a link that takes every command.
int take_every_command(vp_com_socket_t*, const uint8_t*, int32_t*) {
  return 0;
}

// The busy hook takes no argument, so its count has to live in a global that SetUp clears.
int g_busy = 0;
void on_busy() {
  ++g_busy;
}

class ConfigTableTest : public flash_test::FlashRootTest {
 protected:
  // The base class goes first because it prepares the flash root. The record is a global that
  // outlives each test, so it goes back to its defaults here; otherwise one test's values would
  // leak into the next.
  void SetUp() override {
    FlashRootTest::SetUp();
    ASSERT_EQ(syslog_init(), 0);
    config_set_busy_hook(on_busy);
    g_busy = 0;
    config_record = kConfigRecordDefaults;
    adc_link()->write = take_every_command;
    adc_link()->state = kAdcLinkOpen;
  }
  // The hooks are process-wide too. Binding makes the log's file count follow the record, so that
  // hook is removed along with the busy hook before the flash root goes.
  void TearDown() override {
    config_set_busy_hook(nullptr);
    syslog_set_nb_files_hook(nullptr);
    FlashRootTest::TearDown();
  }

  // The program's start: load the file, bind the record; the save that the
  // binding queues is served. Returns the texts logged.
  static std::vector<std::string> start() {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(config_init(0), 0);
    EXPECT_EQ(config_bind_record(&config_record), 0);
    EXPECT_TRUE(flash_test::serve_waiting());
    return log_texts(::testing::internal::GetCapturedStdout());
  }

  // Runs one remote set, checks its return code against expected and returns the texts it logged.
  static std::vector<std::string> remote_set(const char* key, const char* value, int expected) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(config_remote_set(key, value), expected);
    return log_texts(::testing::internal::GetCapturedStdout());
  }
};

TEST_F(ConfigTableTest, TheTableHas69KeysWithTheirTypesAndPermissions) {
  const config_table_t* table = config_table();
  ASSERT_EQ(table->keys.size(), kConfigKeyCount);
  EXPECT_STREQ(table->keys.front().key, "GENERAL:num_version_config");
  EXPECT_STREQ(table->keys.back().key, "SYSLOG:nb_files");
  struct Row {
    const char* key;
    config_type_t type;
    uint8_t flags;
  } rows[] = {
      {"GENERAL:num_version_soft", config_type_t::kString, kConfigProgramWins},
      {"GENERAL:navdata_demo", config_type_t::kBoolean, kConfigFileWins},
      {"GENERAL:vbat_min", config_type_t::kInt, kConfigProgramWins},
      {"CONTROL:accs_gains", config_type_t::kMatrix, kConfigFileWins},
      {"CONTROL:gyros110_gains", config_type_t::kVector21, kConfigFileWins},
      {"CONTROL:control_yaw", config_type_t::kFloat, kConfigFileWins},
      {"NETWORK:passkey", config_type_t::kString, kConfigFileWins | kConfigFlagSecret},
      {"NETWORK:at_port", config_type_t::kInt, kConfigProgramWins},
      {"PIC:pic_version", config_type_t::kInt, kConfigProgramWins},
      {"DETECT:enemy_colors", config_type_t::kInt, kConfigFileWins},
  };
  // The search runs over the whole table by full key name. SCOPED_TRACE puts the key into any
  // failure message, which would otherwise show only the loop's line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const config_key_t* found = nullptr;
    for (const config_key_t& key : table->keys) {
      if (strcmp(key.key, row.key) == 0) {
        found = &key;
      }
    }
    // Must be an ASSERT: the next lines dereference found.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, row.type);
    EXPECT_EQ(found->flags, row.flags);
  }
  // These come from kConfigRecordDefaults, since no file has been loaded. 0x40030 is 262192 in
  // decimal, the form in which the file holds it.
  EXPECT_EQ(config_record.pic_version, 0x40030);
  EXPECT_STREQ(config_record.num_version_soft, "1.0.2");
  EXPECT_EQ(config_record.gyros_gains[2], -0.00362155819f);
}

TEST_F(ConfigTableTest, AnEmptyBoardGetsEveryKeyInTableOrder) {
  std::vector<std::string> texts = start();
  // An ASSERT, because texts[3] is indexed below; further log lines after the fourth are allowed.
  ASSERT_GE(texts.size(), 4u);
  // Binding runs each key's change callback: the sensor board gets its
  // ultrasound rate first.
  EXPECT_EQ(texts[0], "change the ultrasound frequency. 25Hz");
  EXPECT_EQ(texts[1], "Creating configuration file...");
  EXPECT_EQ(texts[2], "SW VERSION : 00010002");
  EXPECT_EQ(texts[3], "Kelvane Configuration saved");
  EXPECT_EQ(read_file("/data/config.ini"), kFreshConfigFile);
}

TEST_F(ConfigTableTest, TheSecondStartReadsTheFileBackAndTheProgramKeepsItsOwnKeys) {
  start();
  std::string file = read_file("/data/config.ini");
  // ASSERT_NE returns from the lambda only: a missing text marks the test as failed and leaves the
  // file as it was, but the test body goes on.
  auto replace = [&file](const std::string& from, const std::string& to) {
    size_t at = file.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    file.replace(at, from.size(), to);
  };
  // The edits mix both kinds of key. num_version_soft, vbat_min and pic_version belong to the
  // program and must come back unchanged; quadrel_name and altitude_max must take the file's
  // value. Some edits also drop the column padding, which the reader has to accept.
  replace("num_version_soft               = 1.0.2", "num_version_soft               = 9.9");
  replace("quadrel_name                   = My Quadrel", "quadrel_name = \"Night; flight\"");
  replace("vbat_min                       = 9000", "vbat_min = 1");
  replace("altitude_max                   = 3000", "altitude_max = 2000");
  replace("pic_version                    = 262192", "pic_version = 0x40012");
  write_file("/data/config.ini", file);

  // Without this reset the record would still hold the values of the first start, and the checks
  // could not tell them from values read from the file.
  config_record = kConfigRecordDefaults;
  std::vector<std::string> texts = start();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[1], "SW VERSION : 00010002");  // no creation this time
  EXPECT_STREQ(config_record.quadrel_name, "Night; flight");
  EXPECT_EQ(config_record.altitude_max, 2000);
  EXPECT_STREQ(config_record.num_version_soft, "1.0.2");
  EXPECT_EQ(config_record.vbat_min, 9000);
  EXPECT_EQ(config_record.pic_version, 0x40030);
  std::string rewritten = read_file("/data/config.ini");
  EXPECT_NE(rewritten.find("num_version_soft               = 1.0.2\n"), std::string::npos);
  // The name was put in without padding; the save lines it up again and keeps the quotes around
  // the semicolon.
  EXPECT_NE(rewritten.find("quadrel_name                   = \"Night; flight\"\n"),
            std::string::npos);
}

// Every client key set to a value unlike its default, saved, and read back
// at the next start.
TEST_F(ConfigTableTest, EveryClientValueSurvivesASaveAndTheNextStart) {
  start();
  config_record_t changed = config_record;
  // Negative, very small and large values, so that sign and exponent both have to survive the trip
  // through text.
  const float vector[3] = {-1.25f, 3.5e-7f, 123456.0f};
  const float matrix[9] = {0.1f, 0.2f, 0.3f, -0.4f, 0.5f, 0.6f, 0.7f, -0.8f, 0.9f};
  // Counts up across the keys, so numbers and strings differ from key to key and a value stored
  // under the wrong key shows up.
  int32_t n = 100;
#define CHANGE_INT(name) changed.name = n++;
#define CHANGE_BOOLEAN(name) changed.name = 1 - changed.name;
// Multiples of one eighth are exact in binary: 100 gives 12.5 and 101 gives 12.625.
#define CHANGE_FLOAT(name) changed.name = 0.125f * static_cast<float>(n++);
// The text holds a space, a # and a semicolon, which the file's writer and reader must carry
// through. snprintf cuts it to the field's size.
#define CHANGE_STRING(name) \
  snprintf(changed.name, sizeof(changed.name), "text #%d; %s", n++, #name);
#define CHANGE_STRING_NO_SETTER(name)
#define CHANGE_VECTOR(name) memcpy(changed.name, vector, sizeof(changed.name));
// The length is that of the destination, so a field shorter than three floats takes only the first
// elements.
#define CHANGE_VECTOR21(name) memcpy(changed.name, vector, sizeof(changed.name));
#define CHANGE_MATRIX(name) memcpy(changed.name, matrix, sizeof(changed.name));
#define CHANGE_CLIENT(type, name) CHANGE_##type(name)
#define CHANGE_CLIENT_SECRET(type, name) CHANGE_##type(name)
// Program keys stay as they are: the program's value wins at the next start, so a changed one
// would not come back.
#define CHANGE_PROGRAM(type, name)
// Picks a macro by owner, then by type: a CLIENT key of type INT becomes CHANGE_CLIENT(INT, name),
// then CHANGE_INT(name).
#define CHANGE(section, name, type, wins, callback, ...) CHANGE_##wins(type, name)
  KELVANE_CONFIG_KEYS(CHANGE)
  // Keys with a range keep their default outside it: change them within.
  changed.euler_angle_max = 0.25f;
  changed.control_vz_max = 900.0f;
  config_record = changed;
  EXPECT_EQ(config_request_save(), 0);
  ASSERT_TRUE(flash_test::serve_waiting());
  const std::string saved = read_file("/data/config.ini");

  config_record = kConfigRecordDefaults;
  start();
  // Compares the raw storage, so the bytes after each string's terminator have to match as well as
  // the visible text.
  EXPECT_EQ(memcmp(&config_record, &changed, sizeof(changed)), 0);
  EXPECT_STREQ(config_record.passkey, changed.passkey);
  EXPECT_EQ(config_record.accs_gains[3], -0.4f);
  // Written again from what was read: the same bytes, but for the section
  // names, which the file's reading stores in lower case.
  std::string expected = saved;
  // Lower-cases just the names in brackets, so "[GENERAL]" becomes "[general]"; at + 2 steps over
  // the newline and the bracket.
  for (size_t at = expected.find("\n["); at != std::string::npos;
       at = expected.find("\n[", at + 1)) {
    for (size_t i = at + 2; i < expected.size() && expected[i] != ']'; ++i) {
      expected[i] = static_cast<char>(tolower(static_cast<unsigned char>(expected[i])));
    }
  }
  EXPECT_EQ(read_file("/data/config.ini"), expected);
}

TEST_F(ConfigTableTest, ARemoteSetOfAClientKeyStoresItAndQueuesOneSave) {
  start();
  EXPECT_EQ(remote_set("general:navdata_demo", "TRUE", 0),
            (std::vector<std::string>{
                "Setting toy's configuration for param:general:navdata_demo with value:TRUE"}));
  EXPECT_EQ(config_record.navdata_demo, 1);
  EXPECT_EQ(g_busy, 1);
  EXPECT_EQ(flashmgr_pending_count(), 1);
  // The second set finds a save already waiting and adds none. That one save then writes the
  // latest value, FALSE.
  remote_set("general:navdata_demo", "FALSE", 0);
  EXPECT_EQ(flashmgr_pending_count(), 1);
  ::testing::internal::CaptureStdout();
  flash_test::serve_waiting();
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(read_file("/data/config.ini").find("navdata_demo                   = FALSE\n"),
            std::string::npos);
}

TEST_F(ConfigTableTest, ARemoteSetOfAProgramKeyIsRefusedWithTheExactText) {
  start();
  ::testing::internal::CaptureStdout();
  // Captured raw rather than through remote_set(), because log_texts() gives the lines without the
  // two leading blanks that are part of this check.
  EXPECT_EQ(config_remote_set("general:vbat_min", "5"), -1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  No permission to set toy's configuration for param:general:vbat_min with "
                     "value:5\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(config_record.vbat_min, 9000);
  // The hook runs for a refused set as well, but no save is queued.
  EXPECT_EQ(g_busy, 1);
  EXPECT_EQ(flashmgr_pending_count(), 0);
  // A client key, yet refused: remote names must give the section in lower case, as the accepted
  // "general:navdata_demo" does. The refusal is the second text logged.
  EXPECT_EQ(remote_set("GENERAL:navdata_demo", "TRUE", -1).at(1),
            "No permission to set toy's configuration for param:GENERAL:navdata_demo with "
            "value:TRUE");
  EXPECT_EQ(config_record.navdata_demo, 0);
}

TEST_F(ConfigTableTest, ThePasskeyIsNeverLogged) {
  start();
  // Eight stars stand for a six-character value, so the mask does not follow the length.
  EXPECT_EQ(remote_set("network:passkey", "s3cret", 0),
            (std::vector<std::string>{
                "Setting toy's configuration for param:network:passkey with value:********"}));
  EXPECT_STREQ(config_record.passkey, "s3cret");
}

struct print_capture_t {
  std::string text;
  int calls = 0;
};

// Appends by length, not up to a terminator, so the closing zero byte is kept in the text.
int sink(void* context, const void* data, int32_t* length) {
  auto* capture = static_cast<print_capture_t*>(context);
  capture->text.append(static_cast<const char*>(data), static_cast<size_t>(*length));
  ++capture->calls;
  return 0;
}

TEST_F(ConfigTableTest, ThePrintEndsWithOneZeroByteAfter69Lines) {
  start();
  print_capture_t capture;
  EXPECT_EQ(config_print_all(&capture, sink), 0);
  // One call for each of the 69 keys and one for the zero byte.
  EXPECT_EQ(capture.calls, 70);
  ASSERT_FALSE(capture.text.empty());
  EXPECT_EQ(capture.text.back(), '\0');
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(capture.text.rfind("GENERAL:num_version_config = 1\nGENERAL:num_version_mb = 16\n", 0),
            0u);
  EXPECT_NE(capture.text.find("CONTROL:gyros110_offset = { 1.6625000e+03 1.6625000e+03 }\n"),
            std::string::npos);
  EXPECT_NE(capture.text.find("SYSLOG:nb_files = 5\n"), std::string::npos);
  size_t lines = 0;
  for (char c : capture.text) {
    lines += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(lines, 69u);
}

TEST_F(ConfigTableTest, BindingPointsThePlatformSettingsAtTheRecord) {
  start();
  // Written straight into the record after binding: the log must read the field at each call, not
  // a copy taken when it was bound.
  config_record.nb_files = 3;
  EXPECT_EQ(syslog_nb_files(), 3);
}

// ---- Accessors ----

TEST_F(ConfigTableTest, EachAccessorReachesItsOwnField) {
  int32_t n = 1000;
// n goes up only in the last check, so the set, the field and the get all see the same number, and
// the next key gets a new one.
#define CHECK_INT(name)                        \
  EXPECT_EQ(config_set_##name(n), 0) << #name; \
  EXPECT_EQ(config_record.name, n) << #name;   \
  EXPECT_EQ(config_get_##name(), n++) << #name;
// Booleans get numbers from 1000 up as well, so their setters must store the value as given,
// without reducing it to 0 or 1.
#define CHECK_BOOLEAN(name) CHECK_INT(name)
#define CHECK_FLOAT(name)                                            \
  EXPECT_EQ(config_set_##name(static_cast<float>(n) / 4), 0);        \
  EXPECT_EQ(config_record.name, static_cast<float>(n) / 4) << #name; \
  EXPECT_EQ(config_get_##name(), static_cast<float>(n++) / 4);
// Compares addresses, not characters: the getter must return the record's own array.
#define CHECK_STRING_NO_SETTER(name) EXPECT_EQ(config_get_##name(), config_record.name);
#define CHECK_STRING(name)                 \
  CHECK_STRING_NO_SETTER(name)             \
  EXPECT_EQ(config_set_##name(#name), 0);  \
  EXPECT_STREQ(config_record.name, #name); \
  EXPECT_EQ(config_set_##name(nullptr), -1);
// Nine values are enough for a matrix; shorter fields are compared over their own size. A null
// source must return -1 and leave the first element as it was.
#define CHECK_VECTOR(name)                                                                 \
  {                                                                                        \
    float values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};                                         \
    values[0] = static_cast<float>(n++);                                                   \
    EXPECT_EQ(config_get_##name(), config_record.name);                                    \
    EXPECT_EQ(config_set_##name(values), 0);                                               \
    EXPECT_EQ(memcmp(config_record.name, values, sizeof(config_record.name)), 0) << #name; \
    EXPECT_EQ(config_set_##name(nullptr), -1);                                             \
    EXPECT_EQ(config_record.name[0], values[0]);                                           \
  }
#define CHECK_VECTOR21(name) CHECK_VECTOR(name)
#define CHECK_MATRIX(name) CHECK_VECTOR(name)
// Chooses by type and ignores the owner, so program keys are checked too: the permission applies
// to remote sets, not to these setters.
#define CHECK(section, name, type, wins, callback, ...) CHECK_##type(name)
  KELVANE_CONFIG_KEYS(CHECK)
}

TEST_F(ConfigTableTest, AStringSetterCopiesAtMost63CharactersAndTerminates) {
  // Of the 100 characters, 63 are kept and index 63 holds the terminator.
  std::string long_text(100, 'm');
  EXPECT_EQ(config_set_owner_mac(long_text.c_str()), 0);
  EXPECT_EQ(std::string(config_record.owner_mac), std::string(63, 'm'));
  EXPECT_EQ(config_set_owner_mac("short"), 0);  // a short source is read no further
  EXPECT_STREQ(config_get_owner_mac(), "short");
  EXPECT_EQ(config_record.owner_mac[63], '\0');
}

TEST_F(ConfigTableTest, ASetterChangesTheRecordButNotTheKeysTextUntilTheNextSave) {
  start();
  EXPECT_EQ(config_set_pic_version(0x40040), 0);
  EXPECT_EQ(config_get_pic_version(), 0x40040);
  // The dictionary still has the text of 0x40030. Only serving the save renews it, to 262208,
  // which is 0x40040.
  EXPECT_STREQ(config_dict_get_string(config_dictionary(), "pic:pic_version", ""), "262192");
  EXPECT_EQ(flashmgr_pending_count(), 0);
  config_request_save();
  ::testing::internal::CaptureStdout();
  flash_test::serve_waiting();
  ::testing::internal::GetCapturedStdout();
  EXPECT_STREQ(config_dict_get_string(config_dictionary(), "pic:pic_version", ""), "262208");
}

}  // namespace
