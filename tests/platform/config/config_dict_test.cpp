/*
 * Checks a dictionary that maps "section:key" names to texts and can tie an entry to a program
 * variable. The tests follow a value both ways: a text is stored and then converted into the
 * variable by the entry's type, or the variable is written back as text. Registration joins the
 * two sides and decides by a flag whether a loaded text or the program's value wins. Most tests
 * use a fresh dictionary from the fixture, while the callback counter is shared and has to be
 * reset before it is used. Keys are stored in lower case apart from section names, and functions
 * differ in whether they lower the key they are given.
 */
#include "platform/config/config_dict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// What a conversion stores for a text that is neither true nor false. The cast is needed because
// the unsigned literal is beyond the range of int32_t.
constexpr int32_t kUnknownBoolean = static_cast<int32_t>(0xDEADBEEFu);

// Gives each test its own empty dictionary of the smallest size and frees it afterwards, so the
// pointers returned by a set are not to be kept beyond the test.
class DictTest : public ::testing::Test {
 protected:
  void SetUp() override { dict_ = config_dict_new(0); }
  void TearDown() override { config_dict_free(dict_); }

  std::string text(const char* key) const {
    const config_entry_t* entry = config_dict_lookup(dict_, key);
    return entry == nullptr || entry->text == nullptr ? "<none>" : entry->text;
  }

  config_dict_t* dict_ = nullptr;
};

// The callback takes no arguments, so it has nowhere else to count. A test sets this to 0 before
// the call it measures.
int g_calls = 0;
int count_call() {
  ++g_calls;
  return 0;
}

// The fixed results pin the exact arithmetic. Another mixing would still let a dictionary find its
// own keys, so the other tests would not notice the change.
TEST(ConfigDictHash, IsOneAtATime) {
  EXPECT_EQ(config_dict_hash(""), 0u);
  EXPECT_EQ(config_dict_hash("a"), 0xca2e9442u);
  EXPECT_EQ(config_dict_hash("general:navdata_demo"), 0x6ffe9102u);
}

TEST_F(DictTest, NewDictionaryHasAtLeast128Slots) {
  EXPECT_EQ(dict_->capacity, 128);
  EXPECT_EQ(dict_->count, 0);
  // The 128 slots are a minimum and not a step: a larger request is taken as it is, without
  // rounding up to 256.
  config_dict_t* big = config_dict_new(300);
  EXPECT_EQ(big->capacity, 300);
  config_dict_free(big);
}

TEST_F(DictTest, The129thKeyDoublesTheCapacityAndKeepsEveryEntry) {
  // Sized before the loop because the entries keep the addresses of the elements; a vector that
  // grew would leave them dangling.
  std::vector<int32_t> values(129);
  for (int i = 0; i < 129; ++i) {
    std::string key = "s:k" + std::to_string(i);
    values[i] = i;
    // The text is ten times the value, so the checks after the growth can tell that the text and
    // the variable pointer were each carried over.
    ASSERT_NE(config_dict_set(dict_, key.c_str(), std::to_string(i * 10).c_str(),
                              config_type_t::kInt, &values[i]),
              nullptr);
    // Index 127 fills the last of the 128 slots without growing. Index 128, the 129th key, finds
    // none free and the capacity becomes 256.
    EXPECT_EQ(dict_->capacity, i < 128 ? 128 : 256);
  }
  EXPECT_EQ(dict_->count, 129);
  for (int i = 0; i < 129; ++i) {
    std::string key = "s:k" + std::to_string(i);
    const config_entry_t* entry = config_dict_lookup(dict_, key.c_str());
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(std::string(entry->text), std::to_string(i * 10));
    EXPECT_EQ(entry->type, config_type_t::kInt);
    EXPECT_EQ(entry->variable, &values[i]);
  }
}

// For a key that exists, the type and variable passed to a set are ignored. Other tests depend on
// this when they pass kText and a null variable just to change the text of a typed entry.
TEST_F(DictTest, SetOnAnExistingKeyReplacesOnlyItsText) {
  int32_t variable = 0;
  config_entry_t* entry = config_dict_set(dict_, "s:k", "1", config_type_t::kInt, &variable);
  entry->flags = kConfigFileWins;
  entry->callback = count_call;
  EXPECT_EQ(config_dict_set(dict_, "s:k", "2", config_type_t::kText, nullptr), entry);
  EXPECT_EQ(text("s:k"), "2");
  EXPECT_EQ(entry->type, config_type_t::kInt);
  EXPECT_EQ(entry->variable, &variable);
  EXPECT_EQ(entry->flags, kConfigFileWins);
  EXPECT_EQ(entry->callback, count_call);
  // A null text removes the text but keeps the entry with its binding, so the count stays at 1.
  // Taking the entry away needs an unset.
  EXPECT_EQ(config_dict_set(dict_, "s:k", nullptr, config_type_t::kText, nullptr), entry);
  EXPECT_EQ(entry->text, nullptr);
  EXPECT_EQ(dict_->count, 1);
}

TEST_F(DictTest, LookupIsExactWhileFindAndUnsetLowerTheKey) {
  config_dict_set(dict_, "s:key", "v", config_type_t::kText, nullptr);
  // The exact lookup misses a key in the wrong case, while the two functions below lower it first.
  // A caller of the lookup must therefore pass the stored spelling.
  EXPECT_EQ(config_dict_lookup(dict_, "S:KEY"), nullptr);
  EXPECT_EQ(config_dict_find_entry(dict_, "S:KEY"), 1);
  EXPECT_EQ(config_dict_find_entry(dict_, "s:other"), 0);
  config_dict_unset(dict_, "S:Key");
  EXPECT_EQ(dict_->count, 0);
  EXPECT_EQ(config_dict_lookup(dict_, "s:key"), nullptr);
}

TEST_F(DictTest, NewEntryTakesTheLowestFreeSlot) {
  config_dict_set(dict_, "a", "1", config_type_t::kText, nullptr);
  config_dict_set(dict_, "b", "2", config_type_t::kText, nullptr);
  config_dict_set(dict_, "c", "3", config_type_t::kText, nullptr);
  config_dict_unset_exact(dict_, "a");
  config_dict_set(dict_, "d", "4", config_type_t::kText, nullptr);
  // The keys a, b and c took slots 0 to 2, and removing a left a hole at 0 that d fills. With such
  // holes the count does not mark the end of the used slots, so a walk over the entries has to
  // skip empty ones up to the capacity.
  EXPECT_STREQ(dict_->keys[0], "d");
  EXPECT_EQ(dict_->count, 3);
}

TEST_F(DictTest, NullDictionaryAndKeysGiveDefaults) {
  // Null arguments are answered and not dereferenced: a set returns null, a get returns its
  // default, setting a text returns -1, and unset and free do nothing.
  EXPECT_EQ(config_dict_set(nullptr, "k", "v", config_type_t::kText, nullptr), nullptr);
  EXPECT_EQ(config_dict_set(dict_, nullptr, "v", config_type_t::kText, nullptr), nullptr);
  EXPECT_EQ(config_dict_lookup(nullptr, "k"), nullptr);
  EXPECT_STREQ(config_dict_get_string(nullptr, "k", "def"), "def");
  EXPECT_EQ(config_dict_get_int(nullptr, "k", 9), 9);
  EXPECT_EQ(config_dict_set_text(dict_, nullptr, "v"), -1);
  config_dict_unset(nullptr, "k");
  config_dict_free(nullptr);
}

// Unlike config_dict_set(), which just stores the text, this call also converts it into the bound
// variable and then runs the callback. "S:K" finds "s:k", and "0x10" is read as hexadecimal 16.
TEST_F(DictTest, SetTextLowersTheKeyConvertsAndRunsTheCallbackOnce) {
  int32_t variable = 0;
  config_entry_t* entry = config_dict_set(dict_, "s:k", nullptr, config_type_t::kInt, &variable);
  entry->callback = count_call;
  g_calls = 0;
  EXPECT_EQ(config_dict_set_text(dict_, "S:K", "0x10"), 0);
  EXPECT_EQ(variable, 16);
  EXPECT_EQ(g_calls, 1);
  // An unknown key is added under its lowered name as plain text with no variable, so there is
  // nothing to convert.
  EXPECT_EQ(config_dict_set_text(dict_, "NEW:Key", "x"), 0);
  const config_entry_t* added = config_dict_lookup(dict_, "new:key");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->type, config_type_t::kText);
}

// ---- Registration ----

TEST_F(DictTest, RegisterNeedsASectionAndAVariableForANewKey) {
  // A new key fails without a colon, as it names no section, and without a variable, as there
  // would be no value to write as its text.
  int32_t variable = 3;
  EXPECT_EQ(config_dict_register(dict_, "nosection", config_type_t::kInt, &variable, nullptr,
                                 kConfigFileWins),
            -1);
  EXPECT_EQ(config_dict_register(dict_, "S:missing", config_type_t::kInt, nullptr, nullptr,
                                 kConfigFileWins),
            -1);
}

TEST_F(DictTest, RegisteringANewKeyWritesItsDefaultTextAndKeepsTheSectionCase) {
  int32_t variable = 42;
  g_calls = 0;
  // The dictionary holds nothing yet, so the variable is the source: its 42 becomes the text. The
  // section entry is created on the way in the case given, while the key itself is lowered. The
  // callback runs for this default too.
  EXPECT_EQ(config_dict_register(dict_, "GENERAL:Com_Watchdog", config_type_t::kInt, &variable,
                                 count_call, kConfigFileWins),
            0);
  const config_entry_t* section = config_dict_lookup(dict_, "GENERAL");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->type, config_type_t::kSection);
  EXPECT_EQ(text("general:com_watchdog"), "42");
  EXPECT_EQ(config_dict_lookup(dict_, "general:com_watchdog")->flags, kConfigFileWins);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(DictTest, AfterALoadTheFileWinsUnlessTheProgramValueDoes) {
  // Stands for a file that was loaded before the program registered its variables: the names are
  // in lower case and the entries are texts without a type or variable.
  config_dict_set(dict_, "general", nullptr, config_type_t::kSection, nullptr);
  config_dict_set(dict_, "general:a", "7", config_type_t::kText, nullptr);
  config_dict_set(dict_, "general:b", "7", config_type_t::kText, nullptr);
  int32_t a = 1;
  int32_t b = 1;
  g_calls = 0;
  EXPECT_EQ(config_dict_register(dict_, "GENERAL:a", config_type_t::kInt, &a, count_call,
                                 kConfigFileWins),
            0);
  EXPECT_EQ(config_dict_register(dict_, "GENERAL:b", config_type_t::kInt, &b, count_call,
                                 kConfigProgramWins),
            0);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(text("general:a"), "7");
  EXPECT_EQ(b, 1);
  EXPECT_EQ(text("general:b"), "1");
  // The callback ran once for each registration, whichever side won. For a, the text 7 replaced
  // the variable's 1; for b, the variable's 1 replaced the text 7.
  EXPECT_EQ(g_calls, 2);
  // The lower-case section of the file is the one kept.
  EXPECT_EQ(config_dict_lookup(dict_, "GENERAL"), nullptr);
}

TEST_F(DictTest, RegisteringAnExistingKeyWithoutVariableRemovesIt) {
  int32_t variable = 1;
  config_dict_register(dict_, "S:k", config_type_t::kInt, &variable, nullptr, kConfigFileWins);
  // A null variable means removal when the key exists and returns 0. For a key that does not
  // exist, the same call is an error and returns -1.
  EXPECT_EQ(
      config_dict_register(dict_, "S:k", config_type_t::kInt, nullptr, nullptr, kConfigFileWins),
      0);
  EXPECT_EQ(config_dict_lookup(dict_, "s:k"), nullptr);
}

// ---- Typed conversions ----

struct IntCase {
  const char* text;
  int32_t value;
};

// The prefix picks the base, so "017" is octal, 8 + 7 = 15. Reading stops at the first character
// that doesn't fit: "12abc" gives 12 and "abc" gives 0. Values out of range are held at the limits
// and do not wrap, so "0xFFFFFFFF" gives 2147483647 and not -1.
TEST_F(DictTest, IntTextsReadLikeTheBoardsStrtolBase0) {
  const IntCase cases[] = {
      {"42", 42},
      {"-5", -5},
      {"0x1F", 31},
      {"0X1f", 31},
      {"017", 15},
      {"0", 0},
      {"12abc", 12},
      {"abc", 0},
      {"  7", 7},
      {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<int32_t>::max()},
      {"0xFFFFFFFF", std::numeric_limits<int32_t>::max()},
      {"-0x80000000", std::numeric_limits<int32_t>::min()},
      {"-2147483649", std::numeric_limits<int32_t>::min()},
      {"99999999999999999999999", std::numeric_limits<int32_t>::max()},
  };
  int32_t variable = 0;
  config_entry_t* entry = config_dict_set(dict_, "s:i", nullptr, config_type_t::kInt, &variable);
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Replaces just the text; the entry found here remains an integer bound to the variable, so
    // one entry serves for all cases.
    config_dict_set(dict_, "s:i", c.text, config_type_t::kText, nullptr);
    config_entry_text_to_value(entry);
    EXPECT_EQ(variable, c.value);
    // The parser called by itself must agree with the conversion through an entry.
    EXPECT_EQ(config_parse_int(c.text), c.value);
  }
}

struct BooleanCase {
  const char* text;
  int32_t value;
};

// Only the first character decides, in either case, and leading blanks are not skipped: " T"
// starts with a space and is unknown.
TEST_F(DictTest, BooleanTextsReadByTheirFirstCharacter) {
  const BooleanCase cases[] = {
      {"TRUE", 1},
      {"true", 1},
      {"Yes", 1},
      {"y", 1},
      {"1", 1},
      {"FALSE", 0},
      {"false", 0},
      {"No", 0},
      {"n", 0},
      {"0", 0},
      {"x", kUnknownBoolean},
      {"", kUnknownBoolean},
      {" T", kUnknownBoolean},
  };
  // Starts at a value that no case expects, so an unknown text is seen to overwrite the variable
  // rather than leave it alone.
  int32_t variable = 5;
  config_entry_t* entry =
      config_dict_set(dict_, "s:b", nullptr, config_type_t::kBoolean, &variable);
  for (const BooleanCase& c : cases) {
    SCOPED_TRACE(c.text);
    config_dict_set(dict_, "s:b", c.text, config_type_t::kText, nullptr);
    config_entry_text_to_value(entry);
    EXPECT_EQ(variable, c.value);
  }
}

TEST_F(DictTest, FloatDoubleAndStringTextsConvert) {
  float f = 0;
  double d = 0;
  char s[kConfigStringSize];
  // Filled with non-zero bytes, so the terminator found below must have been written by the
  // conversion.
  memset(s, 'x', sizeof(s));
  config_entry_t* fe = config_dict_set(dict_, "s:f", "3.5", config_type_t::kFloat, &f);
  config_entry_t* de = config_dict_set(dict_, "s:d", "0.1", config_type_t::kDouble, &d);
  std::string long_text(70, 'a');
  config_entry_t* se = config_dict_set(dict_, "s:s", long_text.c_str(), config_type_t::kString, s);
  config_entry_text_to_value(fe);
  config_entry_text_to_value(de);
  config_entry_text_to_value(se);
  EXPECT_EQ(f, 3.5f);
  EXPECT_EQ(d, 0.1);
  // A string variable has 64 bytes, so the text of 70 characters is cut to 63 to leave room for
  // the terminator.
  EXPECT_EQ(std::string(s), std::string(63, 'a'));
  // 1e40 is valid as a double but beyond a float's largest value, about 3.4e38, so the float
  // becomes infinite.
  config_dict_set(dict_, "s:f", "1e40", config_type_t::kText, nullptr);
  config_entry_text_to_value(fe);
  EXPECT_TRUE(std::isinf(f));
}

TEST_F(DictTest, VectorTextsKeepTheFieldsTheyDoNotProvide) {
  // Starting values that the texts don't contain, so a field that was not written can be
  // recognised. "{ 1 2 }" provides two of the three numbers, and the third keeps its 9.
  float v[3] = {7, 8, 9};
  float v21[2] = {7, 8};
  float m[9] = {};
  config_entry_t* ve = config_dict_set(dict_, "s:v", "{ 1 2 }", config_type_t::kVector, v);
  config_entry_t* v21e =
      config_dict_set(dict_, "s:w", "{ 1.5 -2.5 }", config_type_t::kVector21, v21);
  config_entry_t* me =
      config_dict_set(dict_, "s:m", "{  1 0 0  0 -1 0  0 0 -1 }", config_type_t::kMatrix, m);
  config_entry_text_to_value(ve);
  config_entry_text_to_value(v21e);
  config_entry_text_to_value(me);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[2], 9.0f);
  EXPECT_EQ(v21[0], 1.5f);
  EXPECT_EQ(v21[1], -2.5f);
  const float expected[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(m[i], expected[i]) << i;
  }
}

TEST_F(DictTest, ValuesBecomeTextsInEachTypesFormat) {
  int32_t i = -12;
  float f = 0.5f;
  double d = 0.1;
  // Any non-zero value is written as TRUE, not just 1. Converting that text back would give 1, so
  // the 7 itself does not survive the round trip.
  int32_t b_on = 7;
  int32_t b_off = 0;
  float v[3] = {-2048, 2048, 0.00689405063f};
  float v21[2] = {1662.5f, -0.00152716308f};
  float m[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
  char s[kConfigStringSize] = "My Quadrel";
  // Pairs a variable of each type with the exact text expected for it. Floats get 7 decimals and
  // doubles 16, which is why 0.1 shows the trailing 1 of its nearest double. The matrix text has
  // an extra space before each row.
  struct Row {
    const char* key;
    config_type_t type;
    void* variable;
    const char* text;
  } rows[] = {
      {"s:i", config_type_t::kInt, &i, "-12"},
      {"s:f", config_type_t::kFloat, &f, "5.0000000e-01"},
      {"s:d", config_type_t::kDouble, &d, "1.0000000000000001e-01"},
      {"s:b1", config_type_t::kBoolean, &b_on, "TRUE"},
      {"s:b0", config_type_t::kBoolean, &b_off, "FALSE"},
      {"s:v", config_type_t::kVector, v, "{ -2.0480000e+03 2.0480000e+03 6.8940506e-03 }"},
      {"s:w", config_type_t::kVector21, v21, "{ 1.6625000e+03 -1.5271631e-03 }"},
      {"s:m", config_type_t::kMatrix, m,
       "{  1.0000000e+00 0.0000000e+00 0.0000000e+00  0.0000000e+00 -1.0000000e+00 "
       "0.0000000e+00  0.0000000e+00 0.0000000e+00 -1.0000000e+00 }"},
      {"s:s", config_type_t::kString, s, "My Quadrel"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // The old text makes sure that the conversion replaces what is there.
    config_entry_t* entry = config_dict_set(dict_, row.key, "old", row.type, row.variable);
    config_entry_value_to_text(entry);
    EXPECT_EQ(text(row.key), row.text);
  }
}

TEST_F(DictTest, UnterminatedStringFieldGivesA64ByteText) {
  char s[kConfigStringSize];
  // No byte of the field is a terminator, so the conversion has to stop at the field's size. All
  // 64 bytes are taken, one more than a conversion from text would store.
  memset(s, 'z', sizeof(s));
  config_entry_t* entry = config_dict_set(dict_, "s:s", nullptr, config_type_t::kString, s);
  config_entry_value_to_text(entry);
  EXPECT_EQ(text("s:s"), std::string(64, 'z'));
}

TEST_F(DictTest, TypedGetsReadTheVariableOrTheTextOrTheDefault) {
  int32_t i = 5;
  float f = 2.5f;
  int32_t b = 1;
  // The texts of the bound entries disagree with their variables, so the result shows where it
  // came from: 5 for this key can only be the variable. Entries without a variable are converted
  // from their text.
  config_dict_set(dict_, "s:i", "99", config_type_t::kInt, &i);
  config_dict_set(dict_, "s:f", "99", config_type_t::kFloat, &f);
  config_dict_set(dict_, "s:b", "0", config_type_t::kBoolean, &b);
  config_dict_set(dict_, "s:ti", "0x20", config_type_t::kText, nullptr);
  config_dict_set(dict_, "s:td", "1.25", config_type_t::kText, nullptr);
  config_dict_set(dict_, "s:tb", "yes", config_type_t::kText, nullptr);
  config_dict_set(dict_, "s:tx", "?", config_type_t::kText, nullptr);

  EXPECT_EQ(config_dict_get_int(dict_, "S:I", -1), 5);
  EXPECT_EQ(config_dict_get_int(dict_, "s:ti", -1), 32);
  EXPECT_EQ(config_dict_get_int(dict_, "s:none", -1), -1);
  EXPECT_EQ(config_dict_get_double(dict_, "s:f", -1), 2.5);
  EXPECT_EQ(config_dict_get_double(dict_, "s:i", -1), -1);  // bound, but not a float
  EXPECT_EQ(config_dict_get_double(dict_, "s:td", -1), 1.25);
  EXPECT_EQ(config_dict_get_boolean(dict_, "s:b", -1), 1);
  EXPECT_EQ(config_dict_get_boolean(dict_, "s:tb", -1), 1);
  // The text is neither true nor false, and the caller gets its default instead of the marker that
  // the conversion stores.
  EXPECT_EQ(config_dict_get_boolean(dict_, "s:tx", -1), -1);
  // The string getter returns the text as stored, without conversion. Like the other getters it
  // lowers the key first.
  EXPECT_STREQ(config_dict_get_string(dict_, "S:TI", "def"), "0x20");
  EXPECT_STREQ(config_dict_get_string(dict_, "s:none", "def"), "def");
}

TEST(ConfigText, StripRemovesBlankAtBothEndsIntoOneStaticBuffer) {
  EXPECT_STREQ(config_strstrip("  \t a b \r\n"), "a b");
  EXPECT_STREQ(config_strstrip(""), "");
  std::string longer(2000, 'q');
  // The result is cut to 1024 characters. It lies in a static buffer that the next call
  // overwrites, so a caller must copy what it wants to keep.
  EXPECT_EQ(strlen(config_strstrip(longer.c_str())), 1024u);
  char lower[8];
  // The size includes the terminator, so 8 bytes hold seven letters.
  EXPECT_STREQ(config_strlwc("ABCDEFGHIJ", lower, sizeof(lower)), "abcdefg");
}

TEST_F(DictTest, DumpAndListPrintEachEntry) {
  int32_t i = 3;
  config_dict_set(dict_, "sec", nullptr, config_type_t::kSection, nullptr);
  // Bound to a variable but without text. The dump prints texts and shows it as undefined, while
  // the list prints the variable's value, 3.
  config_dict_set(dict_, "sec:i", nullptr, config_type_t::kInt, &i);
  config_dict_set(dict_, "sec:t", "hello", config_type_t::kText, nullptr);
  config_dict_set(dict_, "sec:u", nullptr, config_type_t::kText, nullptr);

  char* dumped = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&dumped, &size);
  config_dict_dump(dict_, out);
  // The stream sets the buffer pointer and size when it is flushed or closed, so the text is read
  // after this. The buffer is then the caller's to free.
  fclose(out);
  EXPECT_EQ(std::string(dumped),
            "                 sec\t[UNDEF]\n"
            "               sec:i\t[UNDEF]\n"
            "               sec:t\t[hello]\n"
            "               sec:u\t[UNDEF]\n");
  free(dumped);

  ::testing::internal::CaptureStdout();
  config_dict_list(dict_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[sec]\nsec:i= 3 [INT]\nsec:t=[hello]\nsec:u=UNDEF\n");

  config_dict_t* empty = config_dict_new(0);
  out = open_memstream(&dumped, &size);
  // A dictionary without entries gets a line of its own, so its dump is not empty.
  config_dict_dump(empty, out);
  fclose(out);
  EXPECT_EQ(std::string(dumped), "empty dictionary\n");
  free(dumped);
  config_dict_free(empty);
}

}  // namespace
