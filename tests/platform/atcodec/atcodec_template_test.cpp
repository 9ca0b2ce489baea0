/*
 * Tests the template language in both directions: matching turns text into packed values,
 * formatting turns values back into text. Small helpers lay bounded cursors over strings and
 * areas, call the codec once and return result, output and length together. Both directions use
 * the same conversions, optional parts and lists, and the closing test sends a formatted command
 * back through the matcher. The bounds tests shrink the areas to show that a refused call keeps
 * its output within the given room.
 */
#include "platform/atcodec/atcodec_template.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "atcodec_test_support.h"

namespace {

using atcodec_test::append_string;
using atcodec_test::Bytes;
using atcodec_test::operator+;
using atcodec_test::words;

Bytes str(const std::string& text) {
  Bytes out;
  append_string(out, text);
  return out;
}

struct MatchResult {
  int32_t result;
  Bytes decoded;
  int32_t consumed;
};

// Runs one match over bounded cursors. Sizes come from the strings themselves, so a NUL inside the
// input reaches the matcher.
MatchResult match(const std::string& templ, const std::string& input, uint32_t room = 1024) {
  atcodec_buffer_t in;
  atcodec_buffer_init_text(&in, input.data(), static_cast<uint32_t>(input.size()));
  atcodec_buffer_t t;
  atcodec_buffer_init_text(&t, templ.c_str(), static_cast<uint32_t>(templ.size()));
  Bytes area(room);
  atcodec_buffer_t out;
  atcodec_buffer_init_bounded(&out, area.data(), room);
  MatchResult r{};
  r.result = atcodec_match(&in, &t, &out, &r.consumed);
  // Trimmed to what was written, also after a refusal, so comparisons catch surplus bytes and the
  // bounds tests can see partial output.
  area.resize(atcodec_buffer_used(&out));
  r.decoded = area;
  return r;
}

struct MatchCase {
  const char* name;
  std::string templ;
  std::string input;
  bool matches;
  Bytes decoded;     // checked when it matches
  int32_t consumed;  // checked when it matches; the look-ahead included
};

// Values and consumed count are compared for matches alone; a refused input may leave partial
// output.
class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, DecodesOrRejects) {
  const MatchCase& c = GetParam();
  const MatchResult r = match(c.templ, c.input);
  ASSERT_EQ(r.result, c.matches ? 0 : 1);
  if (c.matches) {
    EXPECT_EQ(r.decoded, c.decoded);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

const uint32_t kAbsent = kAtcodecAbsent;

// The consumed count is one more than the matched text: "1,-2\\r" has five characters and gives 6,
// even at the end of the input. An optional part puts a word before its values, 0 when present and
// the absent marker alone when not. A list puts its count first, so "1(2,3),4(5)" becomes 2
// entries: 1 with 2 items 2 and 3, then 4 with 1 item 5. A character takes one byte, not a word.
INSTANTIATE_TEST_SUITE_P(
    Grammar, MatchTest,
    ::testing::Values(
        MatchCase{"TwoNumbers", "%d,%d\r", "1,-2\r", true, words({1, 0xFFFFFFFE}), 6},
        MatchCase{"LookAheadIsTheNextCommand", "%d,%d\r", "1,-2\rAT*REF", true,
                  words({1, 0xFFFFFFFE}), 6},
        MatchCase{"WrapsModulo2To32", "%d,%d\r", "4294967296,4294967295\r", true,
                  words({0, 0xFFFFFFFF}), 23},
        MatchCase{"FloatBitsAsInteger", "%d\r", "-1110651699\r", true,
                  words({std::bit_cast<uint32_t>(-0.1f)}), 13},
        MatchCase{"QuotedStrings", "%d,\"%s\",\"%s\"\r", "5,\"GENERAL:navdata_demo\",\"TRUE\"\r",
                  true, words({5}) + str("GENERAL:navdata_demo") + str("TRUE"), 33},
        MatchCase{"StringMayHoldCommas", "%d,\"%s\",\"%s\"\r", "5,\"a,b\",\"c\"\r", true,
                  words({5}) + str("a,b") + str("c"), 13},
        MatchCase{"EmptyStringRejected", "%d,\"%s\",\"%s\"\r", "5,\"\",\"TRUE\"\r", false, {}, 0},
        MatchCase{"UnterminatedQuoteRejected", "%d,\"%s\",\"%s\"\r", "5,\"key\r", false, {}, 0},
        MatchCase{"MissingSecondStringRejected", "%d,\"%s\",\"%s\"\r", "5,\"key\"\r", false, {}, 0},
        MatchCase{"LoneMinusRejected", "%d,%d\r", "5,-\r", false, {}, 0},
        MatchCase{"LoneMinusBeforeCommaRejected", "%d,%d,\r", "5,-,\r", false, {}, 0},
        MatchCase{"LeadingPlusRejected", "%d,%d\r", "+5,1\r", false, {}, 0},
        MatchCase{"LeadingBlankRejected", "%d,%d\r", " 5,1\r", false, {}, 0},
        MatchCase{"TrailingBlankRejected", "%d,%d\r", "5,1 \r", false, {}, 0},
        MatchCase{"TooFewArgumentsRejected", "%d,%d\r", "5\r", false, {}, 0},
        MatchCase{"TooManyArgumentsRejected", "%d,%d\r", "5,6,7\r", false, {}, 0},
        MatchCase{"HighBytesRejected", "%d,%d\r", "5,\xff\r", false, {}, 0},
        MatchCase{"NulEndsTheInput", "%d,%d\r", std::string("1\0,2\r", 5), false, {}, 0},
        MatchCase{"TemplateEndsFirst", "%d", "12xyz", true, words({12}), 3},
        MatchCase{"Character", "%c=%d", "x=4", true, Bytes{'x'} + words({4}), 4},
        MatchCase{"EscapedPercentIsLiteral", "\\%d=%d", "%d=5", true, words({5}), 5},
        MatchCase{"DigitAfterNumberIsAnError", "%d1", "51", false, {}, 0},
        MatchCase{"UnknownConversionIsAnError", "%x", "1", false, {}, 0},
        MatchCase{"OptionalLiteralPresent", "%d[,%d]\r", "1,2\r", true, words({1, 0, 2}), 5},
        MatchCase{"OptionalLiteralAbsent", "%d[,%d]\r", "1\r", true, words({1, kAbsent}), 3},
        MatchCase{"OptionalConversionAbsent", "A[%d]\r", "A\r", true, words({kAbsent}), 3},
        MatchCase{"OptionalConversionPresent", "A[%d]\r", "A7\r", true, words({0, 7}), 4},
        MatchCase{"OptionalAbsentAtEndOfInput", "%d[,%d]", "1", true, words({1, kAbsent}), 2},
        MatchCase{"List", "%l{%d}\r", "1,2,3\r", true, words({3, 1, 2, 3}), 7},
        MatchCase{"ListOfPairs", "%l{%d:%d}\r", "1:2,3:4\r", true, words({2, 1, 2, 3, 4}), 9},
        MatchCase{"ListClosedAtEndOfInput", "%l{%d}", "1,2", true, words({2, 1, 2}), 4},
        MatchCase{"NestedLists", "%l{%d(%l{%d})}\r", "1(2,3),4(5)\r", true,
                  words({2, 1, 2, 2, 3, 4, 1, 5}), 13},
        MatchCase{"UnclosedListIsAnError", "%l{%d", "1", false, {}, 0}),
    [](const ::testing::TestParamInfo<MatchCase>& param) { return param.param.name; });

TEST(MatchBoundsTest, DecodedValuesNeverPassTheOutputArea) {
  // Eight bytes hold two words. The third number is refused, and the first two stay in the output.
  const MatchResult numbers = match("%d,%d,%d\r", "1,2,3\r", 8);
  EXPECT_EQ(numbers.result, 1);
  EXPECT_EQ(numbers.decoded.size(), 8u);

  // A string longer than the room left for it.
  const std::string long_key(100, 'k');
  const MatchResult text = match("\"%s\"\r", "\"" + long_key + "\"\r", 64);
  EXPECT_EQ(text.result, 1);
  // How much of the string is kept is left open; the bound is what counts.
  EXPECT_LE(text.decoded.size(), 64u);
}

// Without respect for the size, the digits that follow would turn 12 into 12999.
TEST(MatchBoundsTest, InputCursorIsNotReadPastItsSize) {
  // "12" followed by bytes the cursor does not own.
  const std::string storage = "12999";
  atcodec_buffer_t in;
  atcodec_buffer_init_text(&in, storage.data(), 2);
  const std::string templ = "%d";
  atcodec_buffer_t t;
  atcodec_buffer_init_text(&t, templ.c_str(), 2);
  std::array<uint8_t, 4> area{};
  atcodec_buffer_t out;
  atcodec_buffer_init_bounded(&out, area.data(), area.size());
  int32_t consumed = 0;
  ASSERT_EQ(atcodec_match(&in, &t, &out, &consumed), 0);
  EXPECT_EQ(area, (std::array<uint8_t, 4>{0, 0, 0, 12}));
  // Two digits plus the look-ahead, which counts although it met the end of the input.
  EXPECT_EQ(consumed, 3);
}

struct Formatted {
  int32_t result;
  std::string text;
  int32_t length;
};

// Formats into an area of exactly the given room and checks on each call that the text is
// terminated and that the reported length matches it.
Formatted format_va(uint32_t room, const char* templ, ...) {
  // Filled with a byte other than NUL, so a terminator found later must come from the formatter.
  std::string area(room, '\x7f');
  atcodec_buffer_t out;
  atcodec_buffer_init_bounded(&out, reinterpret_cast<uint8_t*>(area.data()), room);
  atcodec_buffer_t t;
  atcodec_buffer_init_text(&t, templ, static_cast<uint32_t>(std::strlen(templ)));
  va_list args;
  va_start(args, templ);
  Formatted f{};
  f.result = atcodec_format_va(&out, &f.length, &t, args);
  va_end(args);
  // Text up to the NUL the formatter must have written.
  const size_t nul = area.find('\0');
  EXPECT_NE(nul, std::string::npos);
  EXPECT_EQ(nul, static_cast<size_t>(f.length));
  // A missing NUL already failed above; the empty text avoids cutting at an invalid position.
  f.text = area.substr(0, nul == std::string::npos ? 0 : nul);
  return f;
}

TEST(FormatTest, WritesConversionsOptionalPartsAndLists) {
  EXPECT_EQ(format_va(64, "AT*PCMD=%d,%d,%d\r", 1, -2, 300).text, "AT*PCMD=1,-2,300\r");
  EXPECT_EQ(format_va(64, "%s=%c", "key", 'x').text, "key=x");
  // An optional part takes a selector before its values: 0 writes the part, 1 leaves it out and no
  // value follows.
  EXPECT_EQ(format_va(64, "A[,%d]B", 0, 5).text, "A,5B");
  EXPECT_EQ(format_va(64, "A[,%d]B", 1).text, "AB");
  EXPECT_EQ(format_va(64, "L=%l{%d}\r", 3, 1, 2, 3).text, "L=1,2,3\r");
  EXPECT_EQ(format_va(64, "L=%l{%d}\r", 0).text, "L=\r");
  // Each list reads its count before its items: two entries, the first with one item, 7, the
  // second with two, 8 and 9. Commas between entries are added by the formatter.
  EXPECT_EQ(format_va(64, "%l{<%l{%d}>}", 2, 1, 7, 2, 8, 9).text, "<7>,<8,9>");
  EXPECT_EQ(format_va(64, "\\[%d\\]\\%", 4).text, "[4]%");
  const Formatted whole = format_va(64, "OK\r");
  EXPECT_EQ(whole.result, 0);
  EXPECT_EQ(whole.length, 3);
}

// Formatting stops at %q, so the %d behind it writes nothing, while the text before it stays.
TEST(FormatTest, BreaksOffOnUnknownConversion) {
  const Formatted f = format_va(64, "x%q%d", 5);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.text, "x");
}

// A room of 4 means three characters and the NUL. Numbers are cut in the middle too: "=123456"
// leaves "=12", so the result has to be checked before the text is used.
TEST(FormatTest, TextThatDoesNotFitIsCutAndStillTerminated) {
  const Formatted exact = format_va(4, "ABC");
  EXPECT_EQ(exact.result, 0);
  EXPECT_EQ(exact.text, "ABC");
  const Formatted over = format_va(4, "ABCD");
  EXPECT_EQ(over.result, 1);
  EXPECT_EQ(over.text, "ABC");
  const Formatted number = format_va(4, "=%d", 123456);
  EXPECT_EQ(number.result, 1);
  EXPECT_EQ(number.text, "=12");
}

TEST(FormatTest, ReadsValuesFromABuffer) {
  std::array<uint8_t, 32> values{};
  atcodec_buffer_t in;
  atcodec_buffer_init_bounded(&in, values.data(), values.size());
  atcodec_put_u32(&in, static_cast<uint32_t>(-7));
  atcodec_put_string(&in, "TRUE");
  // The put adds no NUL, and without this one the string would run on into the 'c'.
  atcodec_put_char(&in, 0);
  atcodec_put_char(&in, 'c');
  // Rewinds the cursor for reading. The argument is evaluated before the call, while the position
  // still stands at 4 + 4 + 1 + 1 = 10, so the new size is 20, within the 32 bytes.
  atcodec_buffer_init_bounded(&in, values.data(), atcodec_buffer_used(&in) + 10);

  std::array<uint8_t, 32> text{};
  atcodec_buffer_t out;
  atcodec_buffer_init_bounded(&out, text.data(), text.size());
  const std::string templ = "%d %s %c";
  atcodec_buffer_t t;
  atcodec_buffer_init_text(&t, templ.c_str(), static_cast<uint32_t>(templ.size()));
  int32_t length = 0;
  ASSERT_EQ(atcodec_format_buffer(&out, &length, &t, &in), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "-7 TRUE c");
  EXPECT_EQ(length, 9);
}

// Floats travel as the decimal form of their bit pattern, so the round trip is exact where a
// printed fraction could lose digits. INT32_MIN covers the far end of the range and comes back as
// 0x80000000.
TEST(FormatTest, FormattedCommandMatchesBackToTheSameValues) {
  const float roll = -0.1f;
  const float gaz = 0.5f;
  const Formatted f = format_va(128, "%d,%d,%d,%d,%d,%d\r", 7, 1, std::bit_cast<int32_t>(roll), 0,
                                std::bit_cast<int32_t>(gaz), INT32_MIN);
  ASSERT_EQ(f.result, 0);
  const MatchResult r = match("%d,%d,%d,%d,%d,%d\r", f.text);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.decoded, words({7, 1, std::bit_cast<uint32_t>(roll), 0, std::bit_cast<uint32_t>(gaz),
                              0x80000000u}));
}

}  // namespace
