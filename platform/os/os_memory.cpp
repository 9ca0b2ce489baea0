// The application's allocator, the aligned allocator with its own header, and
// the 32-bit packed time stamp.
#include "platform/os/os_memory.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Two 32-bit words before an aligned block: the distance back to the start of
// the allocation, then the requested size.
constexpr size_t kHeaderSize = 8;
constexpr size_t kDistanceOffset = 8;  // bytes before the block
constexpr size_t kSizeOffset = 4;
constexpr uint32_t kMicrosecondMask = (1u << kPackedTimeShift) - 1;
// The seconds field keeps 32 - 21 = 11 bits.
constexpr uint32_t kPackedSecondsMask = (1u << (32 - kPackedTimeShift)) - 1;
constexpr int32_t kUsPerSecond = 1000000;
constexpr double kMsPerSecond = 1000.0;
constexpr double kUsPerMs = 1000.0;
constexpr uint32_t kShiftWholeStamp = 32;

void store_word(uint8_t* at, uint32_t value) {
  for (size_t i = 0; i < sizeof value; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t load_word(const uint8_t* at) {
  uint32_t value = 0;
  for (size_t i = 0; i < sizeof value; ++i) {
    value |= static_cast<uint32_t>(at[i]) << (8 * i);
  }
  return value;
}

uint32_t header_distance(const void* block) {
  return load_word(static_cast<const uint8_t*>(block) - kDistanceOffset);
}

uint32_t header_size(const void* block) {
  return load_word(static_cast<const uint8_t*>(block) - kSizeOffset);
}

}  // namespace

void* os_malloc(size_t size) {
  return std::malloc(size);
}

void* os_alloc(size_t size) {
  return std::malloc(size);
}

void* os_calloc(size_t count, size_t size) {
  return std::calloc(count, size);
}

void* os_realloc(void* block, size_t size) {
  return std::realloc(block, size);
}

void os_free(void* block) {
  std::free(block);
}

void* os_aligned_malloc(size_t size, size_t alignment) {
  constexpr size_t kWordMax = std::numeric_limits<uint32_t>::max();
  // Both header words are 32 bits: the size and the distance must fit them.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || size > kWordMax ||
      alignment > kWordMax - kHeaderSize ||
      size > std::numeric_limits<size_t>::max() - alignment - kHeaderSize) {
    return nullptr;
  }
  auto* start = static_cast<uint8_t*>(std::malloc(size + alignment + kHeaderSize));
  if (start == nullptr) {
    return nullptr;
  }
  const uintptr_t q = reinterpret_cast<uintptr_t>(start) + kHeaderSize;
  // A whole alignment when q is already aligned, so the header always fits.
  const size_t adjustment = alignment - (q & (alignment - 1));
  uint8_t* block = start + kHeaderSize + adjustment;
  store_word(block - kDistanceOffset, static_cast<uint32_t>(adjustment + kHeaderSize));
  store_word(block - kSizeOffset, static_cast<uint32_t>(size));
  return block;
}

void os_aligned_free(void* block) {
  if (block == nullptr) {
    return;
  }
  std::free(static_cast<uint8_t*>(block) - header_distance(block));
}

void* os_aligned_realloc(void* block, size_t size, size_t alignment) {
  if (size == 0) {
    os_aligned_free(block);
    return nullptr;
  }
  if (block == nullptr) {
    return os_aligned_malloc(size, alignment);
  }
  void* fresh = os_aligned_malloc(size, alignment);
  if (fresh == nullptr) {
    // As realloc: the old block stays the caller's, untouched.
    return nullptr;
  }
  std::memcpy(fresh, block, std::min<size_t>(header_size(block), size));
  os_aligned_free(block);
  return fresh;
}

packed_time_t packed_time_pack(uint32_t seconds, uint32_t microseconds) {
  return (seconds << kPackedTimeShift) + microseconds;
}

packed_time_t packed_time_now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return packed_time_pack(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec));
}

float packed_time_to_ms(packed_time_t stamp, uint32_t shift) {
  if (shift >= kShiftWholeStamp) {
    return static_cast<float>(static_cast<double>(stamp) / kUsPerMs);
  }
  const uint32_t seconds = stamp >> shift;
  const uint32_t microseconds = stamp - (seconds << shift);
  return static_cast<float>(static_cast<double>(seconds) * kMsPerSecond +
                            static_cast<double>(microseconds) / kUsPerMs);
}

int32_t packed_time_diff_us(packed_time_t t1, packed_time_t t0) {
  // The seconds field wraps every 2048 s: take its difference modulo 2048.
  const uint32_t seconds =
      ((t1 >> kPackedTimeShift) - (t0 >> kPackedTimeShift)) & kPackedSecondsMask;
  const int32_t microseconds =
      static_cast<int32_t>(t1 & kMicrosecondMask) - static_cast<int32_t>(t0 & kMicrosecondMask);
  return static_cast<int32_t>(seconds) * kUsPerSecond + microseconds;
}
