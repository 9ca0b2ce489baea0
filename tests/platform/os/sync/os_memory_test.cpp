/*
 * Exercises aligned allocation and reallocation, then a 32-bit packed time stamp. An aligned block
 * is preceded by two 32-bit words: the distance back to the start of the raw allocation, 8 bytes
 * before the block, and the requested size, 4 bytes before it. The tests read these words
 * directly, so they depend on that layout. Time stamps keep the seconds modulo 2048 above the
 * microseconds, which is why differences are also checked across the wrap.
 */
#include "platform/os/os_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// The aligned header, read back byte by byte (little-endian 32-bit words).
uint32_t header_word(const void* block, size_t bytes_before) {
  // Reading single bytes avoids a misaligned 32-bit load, since a block with alignment 1 may put
  // its header at any address. Each byte is widened before the shift because a byte of 0x80 or
  // more moved up by 24 would not fit a signed int.
  const auto* at = static_cast<const uint8_t*>(block) - bytes_before;
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint32_t header_distance(const void* block) {
  return header_word(block, 8);
}
uint32_t header_size(const void* block) {
  return header_word(block, 4);
}

struct AlignedCase {
  size_t size;
  size_t alignment;
};

// The table includes size 0, which must still give a usable pointer, and alignment 1, the smallest
// power of two.
constexpr std::array kAlignedCases = {AlignedCase{100, 16}, AlignedCase{100, 1},
                                      AlignedCase{1, 8},    AlignedCase{100, 64},
                                      AlignedCase{0, 16},   AlignedCase{300, 4096}};

TEST(AlignedMemory, BlockIsAlignedWithItsHeaderInsideTheAllocation) {
  for (const auto& row : kAlignedCases) {
    SCOPED_TRACE(::testing::Message() << row.size << " bytes at " << row.alignment);
    void* block = os_aligned_malloc(row.size, row.alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % row.alignment, 0u);
    const uint32_t distance = header_distance(block);
    // The block starts at least one byte beyond the 8 header bytes and at most one full alignment
    // beyond them. For alignment 16 that allows 9 to 24, for alignment 1 only 9.
    EXPECT_GT(distance, 8u);
    EXPECT_LE(distance, row.alignment + 8);
    EXPECT_EQ(header_size(block), row.size);
    // The distance leads back to the start of the allocation, which holds it all.
    void* start = static_cast<uint8_t*>(block) - distance;
    EXPECT_GE(malloc_usable_size(start), row.size + row.alignment + 8);
    std::memset(block, 0xA5, row.size);
    os_aligned_free(block);
  }
}

TEST(AlignedMemory, RefusesAlignmentThatIsNotAPowerOfTwo) {
  for (size_t alignment : {size_t{24}, size_t{0}, size_t{3}}) {
    SCOPED_TRACE(alignment);
    EXPECT_EQ(os_aligned_malloc(100, alignment), nullptr);
  }
  // Adding 16 and 8 to the largest size_t would wrap round to 23, so the request has to be refused
  // rather than served with a tiny block.
  EXPECT_EQ(os_aligned_malloc(std::numeric_limits<size_t>::max(), 16), nullptr);
}

class AlignedReallocTest : public ::testing::Test {
 protected:
  // Fills the block with 1 to 100. No byte is 0, so zeroed memory cannot pass for the pattern.
  void SetUp() override {
    block_ = os_aligned_malloc(kOldSize, 16);
    ASSERT_NE(block_, nullptr);
    auto* bytes = static_cast<uint8_t*>(block_);
    for (size_t i = 0; i < kOldSize; ++i) {
      bytes[i] = static_cast<uint8_t>(i + 1);
    }
  }
  // Frees whatever block_ holds by then, so a test that gives up the fixture's block must store
  // another one in its place.
  void TearDown() override { os_aligned_free(block_); }

  // Whether the first `count` bytes of `block` are the old block's pattern.
  static bool holds_pattern(const void* block, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < count; ++i) {
      if (bytes[i] != static_cast<uint8_t>(i + 1)) {
        return false;
      }
    }
    return true;
  }

  static constexpr size_t kOldSize = 100;
  void* block_ = nullptr;
};

TEST_F(AlignedReallocTest, CopiesTheSmallerOfOldAndNewSize) {
  for (size_t new_size : {size_t{40}, size_t{200}}) {
    SCOPED_TRACE(new_size);
    // A successful realloc consumes its input, so each round uses its own copy and block_ stays
    // valid for the next round and for TearDown.
    void* old_block = os_aligned_malloc(kOldSize, 16);
    ASSERT_NE(old_block, nullptr);
    std::memcpy(old_block, block_, kOldSize);
    void* fresh = os_aligned_realloc(old_block, new_size, 32);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 32, 0u);
    EXPECT_EQ(header_size(fresh), new_size);
    // Shrinking to 40 keeps 40 bytes; growing to 200 keeps the old 100, and nothing is expected of
    // the rest.
    EXPECT_TRUE(holds_pattern(fresh, std::min(kOldSize, new_size)));
    std::memset(fresh, 0, new_size);
    os_aligned_free(fresh);
  }
}

// As with realloc, a null result for a non-zero size leaves the old block owned by the caller,
// with its header and contents intact.
TEST_F(AlignedReallocTest, FailedReallocKeepsTheOldBlock) {
  for (size_t alignment : {size_t{24}, size_t{0}}) {
    SCOPED_TRACE(alignment);
    EXPECT_EQ(os_aligned_realloc(block_, 200, alignment), nullptr);
  }
  EXPECT_EQ(os_aligned_realloc(block_, std::numeric_limits<size_t>::max(), 16), nullptr);
  EXPECT_EQ(header_size(block_), kOldSize);
  EXPECT_TRUE(holds_pattern(block_, kOldSize));
}

TEST_F(AlignedReallocTest, SizeZeroFreesAndNullBlockAllocates) {
  // Null is the normal result for size 0, not a failure. block_ now points to freed memory, so the
  // next line has to replace it before TearDown runs.
  EXPECT_EQ(os_aligned_realloc(block_, 0, 16), nullptr);
  block_ = os_aligned_realloc(nullptr, 64, 8);
  ASSERT_NE(block_, nullptr);
  EXPECT_EQ(header_size(block_), 64u);
}

TEST(PackedTime, PacksSecondsAboveTwentyOneBitsOfMicroseconds) {
  const packed_time_t stamp = packed_time_pack(2049, 5);
  // Only the low 11 bits of the seconds survive: 2049 becomes 1, so the stamp reads as 1 s and 5
  // µs.
  EXPECT_EQ(stamp, (1u << 21) + 5);
  EXPECT_FLOAT_EQ(packed_time_to_ms(stamp, kPackedTimeShift), 1000.005f);
  // A shift of 32 or more reads the whole stamp as microseconds.
  EXPECT_FLOAT_EQ(packed_time_to_ms(2500, 32), 2.5f);
}

TEST(PackedTime, NowCarriesTheWallClock) {
  timeval before{};
  gettimeofday(&before, nullptr);
  const packed_time_t stamp = packed_time_now();
  timeval after{};
  gettimeofday(&after, nullptr);
  const uint32_t seconds = stamp >> kPackedTimeShift;
  const uint32_t first = static_cast<uint32_t>(before.tv_sec) & 0x7FF;
  const uint32_t last = static_cast<uint32_t>(after.tv_sec) & 0x7FF;
  // The clock may tick between the readings, so either second is accepted. Equality is used rather
  // than a range because the value can wrap from 2047 to 0.
  EXPECT_TRUE(seconds == first || seconds == last);
  EXPECT_LT(stamp & ((1u << kPackedTimeShift) - 1), 1000000u);
}

// Seconds that appear to run backwards count as a wrap: 2040 to 2050 is stored as 2040 and 2, and
// 2 - 2040 + 2048 gives 10 s. Within one second the result may be negative, as in the -2 row. The
// longest span, 2047999999 µs, still fits int32_t.
TEST(PackedTime, DifferenceCountsAcrossTheSecondsWrap) {
  struct Row {
    uint32_t s0, us0, s1, us1;
    int32_t diff_us;
  };
  constexpr std::array kRows = {
      Row{10, 900000, 11, 100000, 200000}, Row{10, 5, 10, 3, -2},
      Row{2047, 999000, 2048, 1000, 2000}, Row{2040, 0, 2050, 500, 10000500},
      Row{0, 0, 2047, 999999, 2047999999},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(::testing::Message()
                 << row.s0 << "." << row.us0 << " -> " << row.s1 << "." << row.us1);
    // The later stamp comes first, so time moving forward gives a positive difference.
    EXPECT_EQ(
        packed_time_diff_us(packed_time_pack(row.s1, row.us1), packed_time_pack(row.s0, row.us0)),
        row.diff_us);
  }
}

}  // namespace
