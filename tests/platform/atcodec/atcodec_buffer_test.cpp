/*
 * Checks the byte cursor that the codec reads and writes through, and the growable array used
 * beside it. A cursor is laid over a text or a byte area, puts and gets move its position, and
 * setting the position back to the start lets a test read what it wrote. Running out of room or
 * input shows up in return values, and the tests then inspect the bytes already moved, because a
 * failed call can leave a partial result. The array tests follow its capacity, counted in bytes,
 * from creation through growth to release.
 */
#include "platform/atcodec/atcodec_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/atcodec/atcodec_array.h"

namespace {

struct IntCase {
  const char* text;
  int32_t result;  // 0 read, 1 refused
  int32_t value;
  int32_t next;  // the character left for the next read
};

class GetIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(GetIntTest, ReadsSignedDecimalAndGivesBackTheFirstNonDigit) {
  const IntCase& c = GetParam();
  atcodec_buffer_t cursor;
  atcodec_buffer_init_text(&cursor, c.text, static_cast<uint32_t>(std::strlen(c.text)));
  // A marker no case expects as a value: if it survives a refused read, the output was left
  // untouched.
  int32_t value = 0x5A5A5A5A;
  EXPECT_EQ(atcodec_get_int(&cursor, &value), c.result);
  if (c.result == 0) {
    EXPECT_EQ(value, c.value);
  } else {
    EXPECT_EQ(value, 0x5A5A5A5A);
  }
  // Reading on shows where the cursor stopped. After "12a" the 'a' is still there, and after the
  // refused "-," the '-' is back.
  EXPECT_EQ(atcodec_get_char(&cursor), c.next);
}

// The eleven-digit case shows the wrap beyond one multiple: 99999999999 - 23 * 4294967296 =
// 1215752191.
INSTANTIATE_TEST_SUITE_P(
    Numbers, GetIntTest,
    ::testing::Values(IntCase{"12a", 0, 12, 'a'}, IntCase{"-7", 0, -7, kAtcodecEnd},
                      IntCase{"0,", 0, 0, ','}, IntCase{"2147483647\r", 0, 2147483647, '\r'},
                      // Wraps modulo 2^32 like the board's reader.
                      IntCase{"4294967295,", 0, -1, ','}, IntCase{"4294967296,", 0, 0, ','},
                      IntCase{"4294967297", 0, 1, kAtcodecEnd},
                      IntCase{"-2147483648,", 0, INT32_MIN, ','},
                      IntCase{"99999999999", 0, 1215752191, kAtcodecEnd},
                      // A sign needs a digit after it; the cursor goes back to the start.
                      IntCase{"-,", 1, 0, '-'}, IntCase{"-", 1, 0, '-'}, IntCase{"+5", 1, 0, '+'},
                      IntCase{" 5", 1, 0, ' '}, IntCase{"", 1, 0, kAtcodecEnd}));

// INT32_MIN is the critical case, since its magnitude 2147483648 does not fit in an int32_t and
// negating it as one would overflow.
TEST(PutIntTest, WritesMinimalSignedDecimal) {
  const std::array<std::pair<int32_t, const char*>, 6> cases = {{
      {0, "0"},
      {-45, "-45"},
      {100, "100"},
      {7, "7"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
  }};
  for (const auto& [value, text] : cases) {
    std::array<uint8_t, 16> area{};
    atcodec_buffer_t cursor;
    atcodec_buffer_init(&cursor, area.data(), 0, 1, nullptr, nullptr);
    ASSERT_EQ(atcodec_put_int(&cursor, value), 0);
    // The length comes from the cursor, so a stray character after the number would fail the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data()), atcodec_buffer_used(&cursor)),
              text);
  }
}

TEST(CursorTest, WordsAreMostSignificantByteFirst) {
  std::array<uint8_t, 8> area{};
  atcodec_buffer_t cursor;
  atcodec_buffer_init(&cursor, area.data(), 0, 1, nullptr, nullptr);
  ASSERT_EQ(atcodec_put_u32(&cursor, 0x01020304u), 0);
  ASSERT_EQ(atcodec_put_u32(&cursor, 0xFFFFFFFEu), 0);
  EXPECT_EQ(area, (std::array<uint8_t, 8>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));
  // Puts and gets share one position, so it has to return to the start before the words can be
  // read back.
  cursor.position = cursor.start;
  EXPECT_EQ(atcodec_get_u32(&cursor), 0x01020304u);
  EXPECT_EQ(static_cast<int32_t>(atcodec_get_u32(&cursor)), -2);
}

TEST(CursorTest, BoundedCursorStopsAtItsSize) {
  std::array<uint8_t, 6> area{};
  atcodec_buffer_t cursor;
  atcodec_buffer_init_bounded(&cursor, area.data(), 5);
  EXPECT_EQ(atcodec_put_u32(&cursor, 0xAABBCCDDu), 0);
  // A word that does not fit is not rolled back: its first byte, 0x11, fills the last free place
  // and the call still returns -1.
  EXPECT_EQ(atcodec_put_u32(&cursor, 0x11223344u), -1);  // one byte of room only
  EXPECT_EQ(atcodec_put_char(&cursor, 'x'), -1);
  EXPECT_EQ(area[5], 0);  // never past the size
  EXPECT_EQ(atcodec_buffer_used(&cursor), 5u);

  // Moves to the fifth byte, the one left behind by the refused word.
  cursor.position = cursor.start + 4;
  EXPECT_EQ(atcodec_get_char(&cursor), 0x11);
  EXPECT_EQ(atcodec_get_char(&cursor), kAtcodecEnd);
  // Reading at the end does not move the position, however often it is repeated, so the single
  // unget below lands on 0x11.
  EXPECT_EQ(atcodec_get_char(&cursor), kAtcodecEnd);
  atcodec_unget_char(&cursor);  // gives back the last real byte
  EXPECT_EQ(atcodec_get_char(&cursor), 0x11);
}

TEST(CursorTest, UngetNeverMovesBeforeTheStart) {
  std::array<uint8_t, 2> area{'a', 'b'};
  atcodec_buffer_t cursor;
  atcodec_buffer_init_bounded(&cursor, area.data(), 2);
  atcodec_unget_char(&cursor);
  EXPECT_EQ(atcodec_get_char(&cursor), 'a');
}

// The result is the length when a NUL was found and -1 otherwise; in both cases the output holds
// the copied text with its own NUL.
TEST(CursorTest, GetStringStopsAtTheNulTheRoomOrTheEnd) {
  const char text[] = "key\0value";
  atcodec_buffer_t cursor;
  // The size is 9: the inner NUL counts, the literal's closing one does not.
  atcodec_buffer_init_text(&cursor, text, sizeof text - 1);
  char out[8];
  // The NUL is consumed along with "key", so the next call starts at 'v'.
  EXPECT_EQ(atcodec_get_string(&cursor, out, sizeof out), 3);
  EXPECT_STREQ(out, "key");
  // "value" has no NUL inside the cursor's size.
  EXPECT_EQ(atcodec_get_string(&cursor, out, sizeof out), -1);
  EXPECT_STREQ(out, "value");

  // Six bytes take in the literal's closing NUL, so this time the three-byte output is what runs
  // out: two characters and a terminator.
  atcodec_buffer_init_text(&cursor, text + 4, 6);
  char small[3];
  EXPECT_EQ(atcodec_get_string(&cursor, small, sizeof small), -1);
  EXPECT_STREQ(small, "va");
}

TEST(CursorTest, PutStringWritesNoNul) {
  // The filler 9 would turn into 0 if the put added a terminator after the three characters.
  std::array<uint8_t, 4> area{9, 9, 9, 9};
  atcodec_buffer_t cursor;
  atcodec_buffer_init_bounded(&cursor, area.data(), 4);
  EXPECT_EQ(atcodec_put_string(&cursor, "OK\r"), 0);
  EXPECT_EQ(area, (std::array<uint8_t, 4>{'O', 'K', '\r', 9}));
  // One byte of room is left for two characters.
  EXPECT_EQ(atcodec_put_string(&cursor, "ab"), -1);
}

// Capacity counts bytes while count counts elements. One int32_t gives 4 bytes at the start; five
// need 20 and so end at 32, and twelve need 48 and end at 64.
TEST(ArrayTest, GrowsByDoublingAndKeepsItsElements) {
  atcodec_array_t array;
  ASSERT_EQ(atcodec_array_init(&array, sizeof(int32_t), 1), 0);
  EXPECT_EQ(array.capacity, 4u);
  EXPECT_EQ(atcodec_array_top(&array), nullptr);
  for (int32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(atcodec_array_push(&array, &i), 0);
    EXPECT_EQ(*static_cast<int32_t*>(atcodec_array_top(&array)), i);
  }
  EXPECT_EQ(array.count, 5u);
  EXPECT_EQ(array.capacity, 32u);  // 4, 8, 16, 32 bytes
  const std::array<int32_t, 7> more = {10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(atcodec_array_push_n(&array, more.data(), more.size()), 0);
  EXPECT_EQ(array.capacity, 64u);
  EXPECT_EQ(*static_cast<int32_t*>(atcodec_array_at(&array, 3)), 3);
  // Index 11 is the twelfth and last element; index 12 equals the count and gives null.
  EXPECT_EQ(*static_cast<int32_t*>(atcodec_array_at(&array, 11)), 16);
  EXPECT_EQ(atcodec_array_at(&array, 12), nullptr);

  ASSERT_EQ(atcodec_array_pop(&array), 0);
  EXPECT_EQ(*static_cast<int32_t*>(atcodec_array_top(&array)), 15);
  atcodec_array_free(&array);
  // Freeing leaves an empty array behind, so the pop that follows reports -1 and does not touch
  // released memory.
  EXPECT_EQ(array.start, nullptr);
  EXPECT_EQ(array.count, 0u);
  EXPECT_EQ(atcodec_array_pop(&array), -1);
}

// Doubling cannot lift a capacity of zero, so the first push has to take the element size, 20
// bytes, as its starting point.
TEST(ArrayTest, StartsEmptyWithNoRoomAndGrowsOnFirstPush) {
  atcodec_array_t array;
  ASSERT_EQ(atcodec_array_init(&array, 20, 0), 0);
  EXPECT_EQ(array.capacity, 0u);
  // A null element pushes a zero-filled one, which the count of twenty zero bytes confirms.
  ASSERT_EQ(atcodec_array_push(&array, nullptr), 0);
  EXPECT_EQ(array.capacity, 20u);
  const auto* top = static_cast<const uint8_t*>(atcodec_array_top(&array));
  EXPECT_EQ(std::count(top, top + 20, 0), 20);
  atcodec_array_free(&array);
}

}  // namespace
