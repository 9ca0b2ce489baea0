// The application's allocator and the 32-bit packed time stamp.
#pragma once

#include <cstddef>
#include <cstdint>

void* os_malloc(size_t size);
void* os_alloc(size_t size);
void* os_calloc(size_t count, size_t size);
void* os_realloc(void* block, size_t size);
void os_free(void* block);
void* os_aligned_malloc(size_t size, size_t alignment);
void os_aligned_free(void* block);
void* os_aligned_realloc(void* block, size_t size, size_t alignment);

// seconds << 21 | microseconds; only the low 11 bits of the seconds survive,
// so a stamp wraps every 2048 s.
using packed_time_t = uint32_t;
inline constexpr uint32_t kPackedTimeShift = 21;

packed_time_t packed_time_now();
packed_time_t packed_time_pack(uint32_t seconds, uint32_t microseconds);
float packed_time_to_ms(packed_time_t stamp, uint32_t shift);
// t1 - t0 in µs, the seconds difference taken modulo the 2048 s wrap.
int32_t packed_time_diff_us(packed_time_t t1, packed_time_t t0);
