/*
 * Keeps equal-sized elements in one contiguous block that grows by reallocation. Both push
 * functions go through reserve, and a change of the count or of the block's address is followed by
 * rebase_top, so top stays on the last element. Growth may move the block, so element pointers
 * handed out earlier hold only until the next push.
 */
#include "platform/atcodec/atcodec_array.h"

#include <cstring>
#include <limits>

#include "platform/os/os_memory.h"

namespace {

// The doubling in reserve runs in 64 bits and is refused above this limit, so the cast back to
// uint32_t cannot truncate.
constexpr uint32_t kMaxCapacity = std::numeric_limits<uint32_t>::max() / 2;

void rebase_top(atcodec_array_t* array) {
  array->top =
      array->count == 0 ? nullptr : array->start + (array->count - 1) * array->element_size;
}

// Doubles the capacity until `needed` bytes fit.
int32_t reserve(atcodec_array_t* array, uint64_t needed) {
  if (needed <= array->capacity) {
    return 0;
  }
  // An empty array starts from one element: with 12-byte elements and 30 bytes needed, the
  // capacity goes 12, 24, 48.
  uint64_t capacity = array->capacity == 0 ? array->element_size : array->capacity;
  while (capacity < needed) {
    capacity *= 2;
  }
  if (capacity > kMaxCapacity) {
    return -1;
  }
  void* grown = os_realloc(array->start, static_cast<size_t>(capacity));
  if (grown == nullptr) {
    return -1;
  }
  // The fields change only after the allocation succeeded, so a failed push leaves count, capacity
  // and top as they were.
  array->start = static_cast<uint8_t*>(grown);
  array->capacity = static_cast<uint32_t>(capacity);
  rebase_top(array);
  return 0;
}

}  // namespace

int32_t atcodec_array_init(atcodec_array_t* array, uint32_t element_size, uint32_t initial_count) {
  *array = atcodec_array_t{};
  if (element_size == 0) {
    return -1;
  }
  array->element_size = element_size;
  return reserve(array, static_cast<uint64_t>(element_size) * initial_count);
}

int32_t atcodec_array_push(atcodec_array_t* array, const void* element) {
  return atcodec_array_push_n(array, element, 1);
}

int32_t atcodec_array_push_n(atcodec_array_t* array, const void* elements, uint32_t count) {
  // An element size of 0 marks an array that failed to initialise or was freed.
  if (array->element_size == 0) {
    return -1;
  }
  const uint64_t used = static_cast<uint64_t>(array->count) * array->element_size;
  const uint64_t added = static_cast<uint64_t>(count) * array->element_size;
  if (reserve(array, used + added) != 0) {
    return -1;
  }
  if (added != 0) {
    if (elements == nullptr) {
      std::memset(array->start + used, 0, static_cast<size_t>(added));
    } else {
      std::memcpy(array->start + used, elements, static_cast<size_t>(added));
    }
  }
  array->count += count;
  rebase_top(array);
  return 0;
}

int32_t atcodec_array_pop(atcodec_array_t* array) {
  if (array->count == 0) {
    return -1;
  }
  --array->count;
  rebase_top(array);
  return 0;
}

void* atcodec_array_top(const atcodec_array_t* array) {
  return array->top;
}

void* atcodec_array_at(const atcodec_array_t* array, uint32_t index) {
  if (index >= array->count) {
    return nullptr;
  }
  return array->start + static_cast<size_t>(index) * array->element_size;
}

void atcodec_array_free(atcodec_array_t* array) {
  os_free(array->start);
  *array = atcodec_array_t{};
}
