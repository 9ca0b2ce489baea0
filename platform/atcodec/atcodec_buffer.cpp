/*
 * Moves bytes, text, decimal numbers and 4-byte words through a cursor whose two function pointers
 * decide whether its size is enforced. The helpers go through atcodec_get_char and
 * atcodec_put_char, so the same code serves bounded and unbounded cursors. Reading and writing
 * share one position. A multi-byte write that runs out of room leaves the bytes already stored, so
 * a caller that needs all or nothing must go back itself.
 */
#include "platform/atcodec/atcodec_buffer.h"

namespace {

constexpr uint32_t kByteMask = 0xFFu;
constexpr uint32_t kDecimalBase = 10;
constexpr int kU32Bytes = 4;
constexpr int kBitsPerByte = 8;
// 4294967295 has ten digits.
constexpr int kMaxU32Digits = 10;

bool is_digit(int32_t c) {
  return c >= '0' && c <= '9';
}

// A read that gave kAtcodecEnd did not move, so only a real element is given back.
void give_back(atcodec_buffer_t* cursor, int32_t element) {
  if (element != kAtcodecEnd) {
    atcodec_unget_char(cursor);
  }
}

}  // namespace

void atcodec_buffer_init(atcodec_buffer_t* cursor, uint8_t* start, uint32_t size,
                         uint32_t element_size, atcodec_read_fn read, atcodec_write_fn write) {
  cursor->start = start;
  cursor->size = size;
  cursor->element_size = element_size;
  cursor->position = start;
  cursor->read = (read == nullptr || size == 0) ? atcodec_read_default : read;
  cursor->write = (write == nullptr) ? atcodec_write_default : write;
}

// Unlike in atcodec_buffer_init, a size of 0 here means an empty area: the first read gives
// kAtcodecEnd and the first write is refused.
void atcodec_buffer_init_bounded(atcodec_buffer_t* cursor, uint8_t* start, uint32_t size) {
  cursor->start = start;
  cursor->size = size;
  cursor->element_size = 1;
  cursor->position = start;
  cursor->read = atcodec_read_bounded;
  cursor->write = atcodec_write_bounded;
}

void atcodec_buffer_init_text(atcodec_buffer_t* cursor, const char* text, uint32_t size) {
  // The codec's cursors are not const-qualified; a text cursor is only ever read.
  atcodec_buffer_init_bounded(cursor, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(text)),
                              size);
}

// Bytes come back as 0 to 255, so a 0xFF byte stays distinct from kAtcodecEnd, which is -1.
int32_t atcodec_read_default(atcodec_buffer_t* cursor) {
  return *cursor->position++;
}

int32_t atcodec_write_default(atcodec_buffer_t* cursor, int32_t value) {
  *cursor->position++ = static_cast<uint8_t>(static_cast<uint32_t>(value) & kByteMask);
  return 0;
}

int32_t atcodec_read_bounded(atcodec_buffer_t* cursor) {
  if (atcodec_buffer_used(cursor) >= cursor->size) {
    return kAtcodecEnd;
  }
  return *cursor->position++;
}

int32_t atcodec_write_bounded(atcodec_buffer_t* cursor, int32_t value) {
  if (atcodec_buffer_used(cursor) >= cursor->size) {
    return -1;
  }
  return atcodec_write_default(cursor, value);
}

uint32_t atcodec_buffer_used(const atcodec_buffer_t* cursor) {
  return static_cast<uint32_t>(cursor->position - cursor->start);
}

int32_t atcodec_put_char(atcodec_buffer_t* cursor, int32_t value) {
  return cursor->write(cursor, value);
}

int32_t atcodec_get_char(atcodec_buffer_t* cursor) {
  return cursor->read(cursor);
}

// Steps back one element, or does nothing when less than one has been passed, so position cannot
// fall below start.
void atcodec_unget_char(atcodec_buffer_t* cursor) {
  if (atcodec_buffer_used(cursor) >= cursor->element_size) {
    cursor->position -= cursor->element_size;
  }
}

int32_t atcodec_put_string(atcodec_buffer_t* cursor, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    // Where char is signed, the cast keeps characters above 127 from being passed on as negative
    // values.
    if (atcodec_put_char(cursor, static_cast<uint8_t>(*c)) != 0) {
      return -1;
    }
  }
  return 0;
}

int32_t atcodec_get_string(atcodec_buffer_t* cursor, char* destination, uint32_t room) {
  if (room == 0) {
    return -1;
  }
  for (uint32_t length = 0; length < room; ++length) {
    int32_t c = atcodec_get_char(cursor);
    if (c == kAtcodecEnd) {
      destination[length] = '\0';
      return -1;
    }
    destination[length] = static_cast<char>(c);
    if (c == '\0') {
      return static_cast<int32_t>(length);
    }
  }
  // The room ran out before a NUL came: with room 4 and the text "abcd", the d is overwritten and
  // "abc" remains.
  destination[room - 1] = '\0';
  return -1;
}

int32_t atcodec_put_int(atcodec_buffer_t* cursor, int32_t value) {
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    if (atcodec_put_char(cursor, '-') != 0) {
      return -1;
    }
    magnitude = 0u - magnitude;  // also right for INT32_MIN
  }
  char digits[kMaxU32Digits];
  int count = 0;
  // Digits come out lowest first, so 405 is stored as 5, 0, 4 and sent out backwards; testing at
  // the end gives 0 its one digit.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % kDecimalBase);
    magnitude /= kDecimalBase;
  } while (magnitude != 0);
  while (count > 0) {
    if (atcodec_put_char(cursor, digits[--count]) != 0) {
      return -1;
    }
  }
  return 0;
}

int32_t atcodec_get_int(atcodec_buffer_t* cursor, int32_t* value) {
  uint8_t* const begin = cursor->position;
  bool negative = false;
  int32_t c = atcodec_get_char(cursor);
  if (c == '-') {
    negative = true;
    c = atcodec_get_char(cursor);
  }
  if (!is_digit(c)) {
    // Going back to begin also returns a "-" that no digit followed, which a single unget could
    // not do.
    cursor->position = begin;
    return 1;
  }
  // Unsigned arithmetic: the value wraps modulo 2^32 like the board's own reader.
  uint32_t accumulated = 0;
  while (is_digit(c)) {
    accumulated = accumulated * kDecimalBase + static_cast<uint32_t>(c - '0');
    c = atcodec_get_char(cursor);
  }
  give_back(cursor, c);
  *value = static_cast<int32_t>(negative ? 0u - accumulated : accumulated);
  return 0;
}

int32_t atcodec_put_u32(atcodec_buffer_t* cursor, uint32_t value) {
  // Shifts of 24, 16, 8 and 0 send 0x01020304 out as 01 02 03 04, whatever the byte order of the
  // processor.
  for (int shift = (kU32Bytes - 1) * kBitsPerByte; shift >= 0; shift -= kBitsPerByte) {
    if (atcodec_put_char(cursor, static_cast<int32_t>((value >> shift) & kByteMask)) != 0) {
      return -1;
    }
  }
  return 0;
}

uint32_t atcodec_get_u32(atcodec_buffer_t* cursor) {
  uint32_t value = 0;
  for (int i = 0; i < kU32Bytes; ++i) {
    int32_t c = atcodec_get_char(cursor);
    // Bytes missing at the end of a bounded cursor count as 0, so a word cut off after 01 02 reads
    // as 0x01020000.
    value = (value << kBitsPerByte) | (c == kAtcodecEnd ? 0u : static_cast<uint32_t>(c));
  }
  return value;
}
