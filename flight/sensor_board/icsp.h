// In-circuit programming of the sensor microcontroller, bit by bit on three
// GPIO lines: the chip maker's enhanced serial programming for its 16-bit
// parts, where SIX clocks one 24-bit instruction into the chip and REGOUT
// shifts its VISI register out.
//
// Lines (GPIO modes): a data bit 1 is mode 2 and 0 mode 1, the data line is
// read in mode 0; a clock pulse is mode 2 then mode 1; the reset line low
// (mode 1) holds the chip in reset.
//
// icsp_write_hexbuf, icsp_write_row and icsp_read_block print their messages
// through a report function: the flight program's versions report to the
// system log; another program passes its own.
#pragma once

#include <cstdint>

#include "flight/sensor_board/icsp_image.h"

inline constexpr int32_t kIcspDataLine = 130;
inline constexpr int32_t kIcspClockLine = 131;
inline constexpr int32_t kIcspResetLine = 132;
// Program-entry code the chip maker fixes for its parts.
inline constexpr uint32_t kIcspEntryKey = 0x4D434851;
inline constexpr uint32_t kIcspResetPulseUs = 1000;
// Bits of the configuration words the chip keeps.
inline constexpr uint16_t kIcspConfigMasks[kIcspConfigWords] = {
    0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF};
// Instructions of a block read by icsp_read_block: 16 groups of four.
inline constexpr uint32_t kIcspBlockWords = 64;

using icsp_report_t = int (*)(const char* format, ...);
// The flight program's report: the system log, every output.
int icsp_report_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Each returns 0, or the first GPIO error unless stated.
int icsp_release_pins();
int icsp_send_command(uint32_t word, int32_t extra);
int icsp_read_word(uint16_t* out);
int icsp_pulse(int32_t line, uint32_t us);
int icsp_hold_reset();
int icsp_enter();
int icsp_Initialise_Memoire();
// 0, or 1 for an address that is not a row's or any read-back difference.
int icsp_write_row(uint32_t address, const uint32_t* words);
int icsp_write_row_with(uint32_t address, const uint32_t* words, icsp_report_t report);
// 0, or 1 when a word reads back different under its mask.
int icsp_write_config(const uint16_t* words, const uint16_t* masks);
// Reads 64 instructions from address into out and prints them by four.
int icsp_read_block(uint32_t address, uint32_t* out);
int icsp_read_block_with(uint32_t address, uint32_t* out, icsp_report_t report);
// Programs HEX text (NUL-terminated): nothing is erased unless every record
// of the text is sound. 0, 1 for a damaged text, or the failing step's result.
int icsp_write_hexbuf(const char* text);
int icsp_write_hexbuf_with(const char* text, icsp_report_t report);
// Enters programming, writes the text and lets the chip run.
int icsp_program(const char* text);
