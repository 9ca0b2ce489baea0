// AT templates: printf-like strings with %d, %c, %s, %l{list} and optional
// [parts], read in both directions: the matcher decodes command text into a
// decoded argument buffer, the formatter writes text from values.
//
// Decoded argument buffer, item by item: %d 4 bytes (two's complement, most
// significant first); %c 1 byte; %s its length in 4 bytes, the characters
// and a NUL; %l a 4-byte repetition count and then each repetition's items;
// an optional part a 4-byte flag, 0 present (its items follow) or
// kAtcodecAbsent (nothing follows).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/atcodec/atcodec_buffer.h"

inline constexpr uint32_t kAtcodecAbsent = 0xFFFFFFFFu;
// Scratch room of one %s value of the formatter, NUL included.
inline constexpr uint32_t kAtcodecStringRoom = 1024;

// Where the formatter takes its values from: one cursor or one variadic list
// (a pointer to it, so that every getter advances the same list).
struct atcodec_getters_t {
  int32_t (*get_char)(atcodec_buffer_t* values, va_list* args);
  // Copies the string with its NUL into destination; its length, or -1 when
  // it does not fit into room.
  int32_t (*get_string)(atcodec_buffer_t* values, va_list* args, char* destination, uint32_t room);
  int32_t (*get_int)(atcodec_buffer_t* values, va_list* args);
};

inline constexpr int kAtcodecGettersBuffer = 0;
inline constexpr int kAtcodecGettersVariadic = 1;
// Buffer set (char 1 byte, string up to and including its NUL, int 4 bytes most
// significant first), then the variadic set (char and int one int argument each,
// string one pointer).
extern const atcodec_getters_t atcodec_value_getters[2];

// Matches input text against a template; 0 match, 1 mismatch. consumed receives
// the number of input characters read, the one look-ahead character included.
// On a mismatch the output cursor is left where matching stopped.
int32_t atcodec_match(atcodec_buffer_t* input, atcodec_buffer_t* templ, atcodec_buffer_t* output,
                      int32_t* consumed);

// Writes the template's text with values from getters; 0 when written to its
// end, 1 when it broke off. A NUL follows the text in both cases; length
// excludes it. args may be NULL for the buffer getters.
int32_t atcodec_format(atcodec_buffer_t* output, int32_t* length, atcodec_buffer_t* templ,
                       const atcodec_getters_t* getters, atcodec_buffer_t* values, va_list* args);
int32_t atcodec_format_buffer(atcodec_buffer_t* output, int32_t* length, atcodec_buffer_t* templ,
                              atcodec_buffer_t* values);
int32_t atcodec_format_va(atcodec_buffer_t* output, int32_t* length, atcodec_buffer_t* templ,
                          va_list args);
