// Growable array of fixed-size elements: the codec's registry tables, its
// string pool and the matcher's stack of open lists.
#pragma once

#include <cstdint>

struct atcodec_array_t {
  uint8_t* start;
  uint8_t* top;  // address of the last element, NULL when empty
  uint32_t count;
  uint32_t element_size;
  uint32_t capacity;  // bytes
};

// Room for initial_count elements; 0, or -1 when the allocation failed.
int32_t atcodec_array_init(atcodec_array_t* array, uint32_t element_size, uint32_t initial_count);
// Appends one element (zeroed when element is NULL), doubling the capacity when full.
int32_t atcodec_array_push(atcodec_array_t* array, const void* element);
// Appends count elements, doubling until they fit.
int32_t atcodec_array_push_n(atcodec_array_t* array, const void* elements, uint32_t count);
// -1 when empty.
int32_t atcodec_array_pop(atcodec_array_t* array);
void* atcodec_array_top(const atcodec_array_t* array);
// NULL past the last element.
void* atcodec_array_at(const atcodec_array_t* array, uint32_t index);
void atcodec_array_free(atcodec_array_t* array);
