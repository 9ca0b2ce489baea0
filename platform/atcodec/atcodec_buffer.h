// Byte cursor of the AT codec: command text in, decoded arguments out, reply
// values and reply text, all through one record with its own read and write
// functions.
#pragma once

#include <cstdint>

struct atcodec_buffer_t;

// Next element, or kAtcodecEnd when a bounded cursor has reached its size.
using atcodec_read_fn = int32_t (*)(atcodec_buffer_t* cursor);
// 0 when stored, -1 when a bounded cursor has no room left.
using atcodec_write_fn = int32_t (*)(atcodec_buffer_t* cursor, int32_t value);

struct atcodec_buffer_t {
  uint8_t* start;
  uint32_t size;          // bytes; only the bounded functions test it
  uint32_t element_size;  // bytes, 1 for text
  uint8_t* position;
  atcodec_read_fn read;
  atcodec_write_fn write;
};

inline constexpr int32_t kAtcodecEnd = -1;

// A NULL write function, or a NULL read function or a size of 0, selects the
// unbounded defaults.
void atcodec_buffer_init(atcodec_buffer_t* cursor, uint8_t* start, uint32_t size,
                         uint32_t element_size, atcodec_read_fn read, atcodec_write_fn write);
// A cursor over a fixed area that stops at its size: reads past it give
// kAtcodecEnd without moving, writes past it are refused.
void atcodec_buffer_init_bounded(atcodec_buffer_t* cursor, uint8_t* start, uint32_t size);
// Read-only text (templates, received lines); the cursor is never written through.
void atcodec_buffer_init_text(atcodec_buffer_t* cursor, const char* text, uint32_t size);

int32_t atcodec_read_default(atcodec_buffer_t* cursor);
int32_t atcodec_write_default(atcodec_buffer_t* cursor, int32_t value);
int32_t atcodec_read_bounded(atcodec_buffer_t* cursor);
int32_t atcodec_write_bounded(atcodec_buffer_t* cursor, int32_t value);

// Bytes between start and position.
uint32_t atcodec_buffer_used(const atcodec_buffer_t* cursor);

int32_t atcodec_put_char(atcodec_buffer_t* cursor, int32_t value);
int32_t atcodec_get_char(atcodec_buffer_t* cursor);
void atcodec_unget_char(atcodec_buffer_t* cursor);
// Characters without the NUL; 0, or -1 when the cursor ran out of room.
int32_t atcodec_put_string(atcodec_buffer_t* cursor, const char* text);
// Characters up to and including the NUL into destination (room bytes, room
// > 0); the length without the NUL, or -1 when the room or the cursor ran out
// first (destination is NUL-terminated in every case).
int32_t atcodec_get_string(atcodec_buffer_t* cursor, char* destination, uint32_t room);
// Signed decimal: "-" for a negative value, then the digits without leading zeros.
int32_t atcodec_put_int(atcodec_buffer_t* cursor, int32_t value);
// An optional "-" and at least one decimal digit, accumulated modulo 2^32;
// the first non-digit is given back. 0 when a number was read, 1 otherwise
// (the cursor is then back where it started).
int32_t atcodec_get_int(atcodec_buffer_t* cursor, int32_t* value);
// 4 bytes, most significant first.
int32_t atcodec_put_u32(atcodec_buffer_t* cursor, uint32_t value);
uint32_t atcodec_get_u32(atcodec_buffer_t* cursor);
