/*
 * Checks the INI reader and writer against a config dictionary, using memory streams in place of
 * real files. The reading half runs a table of short texts through config_ini_load and compares
 * the result, the stderr text and the keys left in the dictionary. The writing half fills a
 * dictionary by binding variables or setting texts and compares the exact bytes config_ini_write
 * gives. The last test joins both halves: what the writer puts out must read back unchanged. A
 * dictionary made in a test is also freed there.
 */
#include "platform/config/config_ini.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using key_texts_t = std::vector<std::pair<std::string, std::string>>;

// Turns a lookup into one comparable string, so that a key that does not exist ("<missing>") and
// one that exists without a text ("<null>", as sections have) can both stand in an expectation
// table.
std::string text_of(const config_dict_t* dict, const char* key) {
  const config_entry_t* entry = config_dict_lookup(dict, key);
  if (entry == nullptr) {
    return "<missing>";
  }
  return entry->text == nullptr ? "<null>" : entry->text;
}

// Loads text into dict (a new one when NULL); returns the load's result and
// what it printed on stderr.
std::pair<config_dict_t*, std::string> load(const std::string& text, config_dict_t* dict) {
  // The stream reads straight from the string's own buffer, so text has to outlive it. The cast is
  // needed because fmemopen takes a non-const pointer; mode "r" means nothing is written through
  // it.
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ::testing::internal::CaptureStderr();
  config_dict_t* result = config_ini_load(in, dict);
  std::string err = ::testing::internal::GetCapturedStderr();
  fclose(in);
  return {result, err};
}

// Returns exactly what the writer puts out, so tests can compare padding, blank lines and line
// ends byte for byte. It also expects the write to report 0.
std::string write(config_dict_t* dict) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  EXPECT_EQ(config_ini_write(dict, out), 0);
  fclose(out);
  // With open_memstream, data and size are final only after a flush or close, so the string is
  // built after fclose. The buffer belongs to the caller and is freed once copied.
  std::string text(data, size);
  free(data);
  return text;
}

// One row of the reading table: an input, whether the load must succeed, the keys expected
// afterwards and the exact stderr output. Keys can be listed for a failing load too, since lines
// read before the failure stay in the caller's dictionary.
struct ReadCase {
  const char* name;
  std::string text;
  bool loads;
  key_texts_t keys;  // key -> text ("<missing>" when it must not exist)
  std::string err;
};

// The longest line the reader accepts: 1022 characters plus the line feed make 1023 bytes. One
// character more gives the "input line too long" message instead. As the line has no "=", it still
// ends in a syntax error that echoes it whole, which proves that nothing was cut off.
const std::string kLine1022(1022, 'k');

std::vector<ReadCase> read_cases() {
  return {
      {"section and bare value",
       "[GENERAL]\nnavdata_demo = TRUE\n",
       true,
       {{"general", "<null>"}, {"general:navdata_demo", "TRUE"}},
       ""},
      {"double quotes keep ; and #",
       "[s]\nk = \"a;b # c\"  ; note\n",
       true,
       {{"s:k", "a;b # c"}},
       ""},
      {"single quotes keep ;", "[s]\nk = 'x;y'\n", true, {{"s:k", "x;y"}}, ""},
      {"bare value cut at ;", "[s]\nk = a b ;c\n", true, {{"s:k", "a b"}}, ""},
      {"bare value cut at #", "[s]\nk = a#b\n", true, {{"s:k", "a"}}, ""},
      {"no blanks around =", "[s]\nk=v\n", true, {{"s:k", "v"}}, ""},
      {"two single quotes are empty", "[s]\nk = ''\n", true, {{"s:k", ""}}, ""},
      {"two double quotes are empty", "[s]\nk = \"\"\n", true, {{"s:k", ""}}, ""},
      {"nothing after =", "[s]\nk =\n", true, {{"s:k", ""}}, ""},
      {"comment right after =", "[s]\nk = ; c\nj = #c\n", true, {{"s:k", ""}, {"s:j", ""}}, ""},
      {"comments and blank lines are skipped",
       "# top\n\n   \t\n[s]\n  # k = 1\nk = 2\n",
       true,
       {{"s:k", "2"}, {"s:# k", "<missing>"}},
       ""},
      {"; starts no comment", "[s]\n; k = 1\n", true, {{"s:; k", "1"}}, ""},
      {"bare key before the first section",
       "top = 1\n[s]\nk = 2\n",
       true,
       {{"top", "1"}, {"s:k", "2"}},
       ""},
      {"section name stripped and lower-cased",
       "[  Net Work ]\nK = 1\n",
       true,
       {{"net work", "<null>"}, {"net work:k", "1"}},
       ""},
      {"keys lower-cased, values keep case",
       "[S]\n  MyKey   =  Value With Case  \n",
       true,
       {{"s:mykey", "Value With Case"}},
       ""},
      {"blanks are stripped even inside quotes",
       "[s]\nk = \"  padded  \"\n",
       true,
       {{"s:k", "padded"}},
       ""},
      {"continuation lines join",
       "[s]\nk = abc\\\n  def \\\nghi\n",
       true,
       {{"s:k", "abc  def ghi"}},
       ""},
      {"CR LF line ends", "[s]\r\nk = 1\r\n", true, {{"s:k", "1"}}, ""},
      {"a 1022-character line fits",
       "[s]\n" + kLine1022 + "\n",
       false,
       {},
       "cfgstore: syntax error in file (2):\n-> " + kLine1022 + "\n"},
      {"syntax error before a good line loads",
       "[s]\nnonsense\nk = 1\n",
       true,
       {{"s:k", "1"}},
       "cfgstore: syntax error in file (2):\n-> nonsense\n"},
      {"a section line clears an error too",
       "nonsense\n[s]\n",
       true,
       {{"s", "<null>"}},
       "cfgstore: syntax error in file (1):\n-> nonsense\n"},
      {"syntax error on the last line fails",
       "[s]\nk = 1\n  = 2\n\n",
       false,
       {{"s:k", "1"}},
       "cfgstore: syntax error in file (3):\n-> = 2\n"},
      {"last line without line feed",
       "[s]\nk = 1\nj = 2",
       false,
       {{"s:k", "1"}},
       "cfgstore: input line too long in file (line 3)\n"},
      {"a 1023-character line is too long",
       "[s]\n" + std::string(1023, 'k') + "\nk = 1\n",
       false,
       {{"s:k", "<missing>"}},
       "cfgstore: input line too long in file (line 2)\n"},
      {"a continuation past 1024 bytes is too long",
       "[s]\nk = " + std::string(600, 'a') + "\\\n" + std::string(600, 'b') + "\n",
       false,
       {},
       "cfgstore: input line too long in file (line 3)\n"},
  };
}

// The dictionary is made here and handed to the load, so it survives a failed load. That lets the
// key checks run after a failure, and makes this test the one that frees it.
TEST(ConfigIniRead, FollowsTheLineRules) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    config_dict_t* dict = config_dict_new(0);
    auto [result, err] = load(c.text, dict);
    EXPECT_EQ(result != nullptr, c.loads);
    if (result != nullptr) {
      EXPECT_EQ(result, dict);
    }
    EXPECT_EQ(err, c.err);
    for (const auto& [key, text] : c.keys) {
      EXPECT_EQ(text_of(dict, key.c_str()), text) << key;
    }
    // The entry is dereferenced, so rows that must fail are left out, as "s:k" may be missing
    // there. Values read for keys that nobody bound are plain text.
    if (!c.keys.empty() && c.keys[0].first == "s:k" && c.loads) {
      EXPECT_EQ(config_dict_lookup(dict, "s:k")->type, config_type_t::kText);
    }
    config_dict_free(dict);
  }
}

// With a null dictionary the load creates one. On success it passes to the caller, who frees it;
// on failure the caller gets null and has nothing to free, even though "[s]" had already been
// read.
TEST(ConfigIniRead, AFailedLoadFreesTheDictionaryItMadeItself) {
  auto [good, good_err] = load("[s]\nk = 1\n", nullptr);
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(text_of(good, "s:k"), "1");
  config_dict_free(good);
  auto [bad, err] = load("[s]\nk = 1", nullptr);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err, "cfgstore: input line too long in file (line 2)\n");
}

int g_changes = 0;
int count_change() {
  ++g_changes;
  return 0;
}

// Binding comes before the load, so the file's texts are converted into the bound variables: TRUE
// becomes 1, and 010 is read as octal, giving 8. The entries keep the type they were bound with
// instead of turning into text.
TEST(ConfigIniRead, BoundKeysKeepTheirTypeAndGetTheFilesValue) {
  config_dict_t* dict = config_dict_new(0);
  int32_t demo = 0;
  int32_t watchdog = 0;
  config_dict_register(dict, "GENERAL:navdata_demo", config_type_t::kBoolean, &demo, count_change,
                       kConfigFileWins);
  config_dict_register(dict, "GENERAL:com_watchdog", config_type_t::kInt, &watchdog, nullptr,
                       kConfigFileWins);
  // Cleared after registering, so that the count of 1 below covers the load alone.
  g_changes = 0;
  auto [result, err] = load("[GENERAL]\nnavdata_demo = TRUE\ncom_watchdog = 010\n", dict);
  EXPECT_EQ(result, dict);
  EXPECT_EQ(demo, 1);
  EXPECT_EQ(watchdog, 8);
  EXPECT_EQ(g_changes, 1);
  EXPECT_EQ(config_dict_lookup(dict, "general:navdata_demo")->type, config_type_t::kBoolean);
  config_dict_free(dict);
}

// Registering "control:outdoor" is enough to get a [control] header. The seven-letter key is
// filled up to 30 columns before " = ".
TEST(ConfigIniWrite, OneSectionGivesTheKeyPaddedTo30Columns) {
  config_dict_t* dict = config_dict_new(0);
  int32_t outdoor = 0;
  config_dict_register(dict, "control:outdoor", config_type_t::kBoolean, &outdoor, nullptr,
                       kConfigFileWins);
  EXPECT_EQ(write(dict), "\n[control]\noutdoor                        = FALSE\n\n");
  config_dict_free(dict);
}

// Keys set as "t:..." land under the header [T], which keeps the spelling used at registration.
// Floats are written with 7 decimals and doubles with 16; a matrix has an extra blank between its
// rows. A null text is written as an empty value.
TEST(ConfigIniWrite, EachTypeHasItsFormat) {
  config_dict_t* dict = config_dict_new(0);
  int32_t i = 5554;
  float f = 0.209439516f;
  double d = 2.5;
  int32_t b = 1;
  float v[3] = {-2048, 2048, 2048};
  float v21[2] = {1662.5f, 1662.5f};
  float m[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
  char s[kConfigStringSize] = "quadrel_lumo";
  config_dict_register(dict, "T:i", config_type_t::kInt, &i, nullptr, kConfigProgramWins);
  config_dict_register(dict, "T:f", config_type_t::kFloat, &f, nullptr, kConfigFileWins);
  config_dict_register(dict, "T:d", config_type_t::kDouble, &d, nullptr, kConfigFileWins);
  config_dict_register(dict, "T:b", config_type_t::kBoolean, &b, nullptr, kConfigFileWins);
  config_dict_register(dict, "T:v", config_type_t::kVector, v, nullptr, kConfigFileWins);
  config_dict_register(dict, "T:v21", config_type_t::kVector21, v21, nullptr, kConfigFileWins);
  config_dict_register(dict, "T:m", config_type_t::kMatrix, m, nullptr, kConfigFileWins);
  config_dict_register(dict, "T:s", config_type_t::kString, s, nullptr, kConfigFileWins);
  config_dict_set(dict, "t:text", "free text", config_type_t::kText, nullptr);
  config_dict_set(dict, "t:none", nullptr, config_type_t::kText, nullptr);
  i = 5555;  // the variable's value at the time of writing is written
  EXPECT_EQ(write(dict),
            "\n[T]\n"
            "i                              = 5555\n"
            "f                              = 2.0943952e-01\n"
            "d                              = 2.5000000000000000e+00\n"
            "b                              = TRUE\n"
            "v                              = { -2.0480000e+03 2.0480000e+03 2.0480000e+03 }\n"
            "v21                            = { 1.6625000e+03 1.6625000e+03 }\n"
            "m                              = {  1.0000000e+00 0.0000000e+00 0.0000000e+00  "
            "0.0000000e+00 -1.0000000e+00 0.0000000e+00  0.0000000e+00 0.0000000e+00 "
            "-1.0000000e+00 }\n"
            "s                              = quadrel_lumo\n"
            "text                           = free text\n"
            "none                           = \n"
            "\n");
  config_dict_free(dict);
}

// With no section in the dictionary there is no header and no padding. The value "x;y" gets double
// quotes, as a bare one would be cut at the semicolon when read.
TEST(ConfigIniWrite, WithoutSectionsEveryKeyIsWrittenBare) {
  config_dict_t* dict = config_dict_new(0);
  config_dict_set(dict, "a", "1", config_type_t::kText, nullptr);
  config_dict_set(dict, "b", "x;y", config_type_t::kText, nullptr);
  EXPECT_EQ(write(dict), "a = 1\nb = \"x;y\"\n");
  config_dict_free(dict);
}

// "sx:k" starts with the same letter as section "s" but must not be taken for one of its keys, so
// a match has to include the colon. Neither it nor "bare" appears in the output.
TEST(ConfigIniWrite, KeysOutsideEverySectionAreNotWrittenWhenSectionsExist) {
  config_dict_t* dict = config_dict_new(0);
  config_dict_set(dict, "bare", "1", config_type_t::kText, nullptr);
  config_dict_set(dict, "s", nullptr, config_type_t::kSection, nullptr);
  config_dict_set(dict, "s:k", "2", config_type_t::kText, nullptr);
  config_dict_set(dict, "sx:k", "3", config_type_t::kText, nullptr);
  EXPECT_EQ(write(dict), "\n[s]\nk                              = 2\n\n");
  config_dict_free(dict);
}

// Values the reader would change if written bare come back unchanged.
TEST(ConfigIniWrite, StringValuesSurviveAWriteAndARead) {
  // Chosen to break a careless writer: comment characters, both kinds of quotes alone and mixed
  // with ";", the empty string, and a trailing backslash, which would join the line to the next
  // one.
  const char* values[] = {
      "plain", "a;b", "x # y", "ends in backslash\\", "'quoted'", "\"dq\" ; then", "it's; here",
      "",      "#",   "\\",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    config_dict_t* dict = config_dict_new(0);
    char field[kConfigStringSize] = {};
    snprintf(field, sizeof(field), "%s", value);
    config_dict_register(dict, "NETWORK:ssid", config_type_t::kString, field, nullptr,
                         kConfigFileWins);
    std::string file = write(dict);
    // Loading into a new dictionary shows that the value came from the written text and not from
    // the bound field.
    auto [result, err] = load(file, nullptr);
    ASSERT_NE(result, nullptr) << file;
    EXPECT_EQ(text_of(result, "network:ssid"), value) << file;
    EXPECT_EQ(err, "");
    config_dict_free(result);
    config_dict_free(dict);
  }
}

}  // namespace
