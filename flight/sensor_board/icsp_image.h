// The sensor microcontroller's memory images as the programmer fills them
// from an Intel HEX file (INHX8M, 4 bytes per instruction word, little-endian):
// 88 rows of 64 instruction words of program memory and 12 configuration
// words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t kIcspRowWords = 64;
inline constexpr size_t kIcspRowCount = 88;
inline constexpr size_t kIcspProgramWords = kIcspRowWords * kIcspRowCount;  // 5632
inline constexpr size_t kIcspConfigWords = 12;
// An instruction takes two program addresses; a HEX byte address is twice a
// program address.
inline constexpr uint32_t kIcspAddressesPerWord = 2;
inline constexpr uint32_t kIcspHexBytesPerWord = 4;
inline constexpr uint32_t kIcspRowAddressStep = kIcspRowWords * kIcspAddressesPerWord;  // 0x80
// Upper HEX address of the configuration words.
inline constexpr uint32_t kIcspConfigUpper = 0x1F0;
inline constexpr uint32_t kIcspErasedWord = 0xFFFFFFFF;
inline constexpr uint16_t kIcspErasedConfig = 0xFFFF;

struct icsp_image_t {
  uint32_t program[kIcspProgramWords];  // 24 bits used
  uint16_t config[kIcspConfigWords];
};

// Every word erased.
void icsp_image_clear(icsp_image_t* image);

// Fills a cleared image from HEX text (NUL-terminated). Each record must
// start with ':', hold exactly the bytes its count gives and sum to 0 with its
// checksum; the text must end with an end record. Words outside the two
// images are skipped. 0 when the whole text was taken; otherwise 1, and
// *bad_line (may be NULL) is the 1-based line of the first damaged record,
// or the line after the last one when the end record is missing.
int icsp_image_parse(const char* text, icsp_image_t* image, int* bad_line);

// Writes the image as HEX text: every group of four program words that holds
// a programmed word, the configuration words, the end record. 0, or -1 when
// the stream fails.
int icsp_image_write(const icsp_image_t& image, FILE* out);
