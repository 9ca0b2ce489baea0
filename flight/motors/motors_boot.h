// The motor controllers' boot loaders: the firmware image from
// "/firmware/BLC.hex" (Intel HEX), its page sums, flashing and verifying a
// controller, starting its application and reading its version record, and
// the start-up sequence that brings all four up one at a time, each selected
// by its own GPIO line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flight/motors/motors.h"

// The controllers' program memory: 8192 bytes, of which the first 7680 are
// written and verified in 120 pages of 64 bytes.
inline constexpr size_t kBlcImageSize = 8192;
inline constexpr size_t kBlcPageSize = 64;
inline constexpr size_t kBlcPageCount = 120;
inline constexpr uint8_t kBlcBlank = 0xFF;  // erased memory

// Boot-loader commands and answers.
inline constexpr uint8_t kBlcCall = 0xE0;
inline constexpr uint8_t kBlcPresent = 'P';
inline constexpr uint8_t kBlcApplicationRunning = 0;
inline constexpr uint8_t kBlcErase = 'a';
inline constexpr uint8_t kBlcEraseDone = '`';
inline constexpr uint8_t kBlcWritePage = 'q';
inline constexpr uint8_t kBlcPageWritten = 'p';
inline constexpr uint8_t kBlcVerify = 0x91;
inline constexpr uint8_t kBlcStart = 0xA1;
inline constexpr uint8_t kBlcStarted = 0xA0;
inline constexpr size_t kBlcStartAnswerSize = 4;
inline constexpr uint8_t kBlcVersionRequest = 0x40;  // after the motor number & 0x0F
// Software versions above 1.6 send the test date too.
inline constexpr uint32_t kBlcLongRecordAfter = 262;
inline constexpr size_t kBlcShortRecordSize = 6;
inline constexpr size_t kBlcLongRecordSize = 9;

// Flag bits of motors_boot_motor.
inline constexpr uint32_t kBlcCheckMemory = 1;
inline constexpr uint32_t kBlcFlash = 2;

// The select lines of motors 1 to 4 (mode 0 selects), and the cut-out
// line's companion that start-up drives low.
inline constexpr int32_t kBlcSelectGpio[kMotorCount] = {68, 69, 70, 71};
inline constexpr int32_t kBlcRearmGpio = 107;
inline constexpr uint32_t kBlcSelectSettleMs = 20;
inline constexpr uint32_t kBlcVersionDelayMs = 100;

// The emergency raised when start-up fails.
inline constexpr uint32_t kBlcEmergency = 1024;
inline constexpr int32_t kBlcEmergencyLine = 1004;

// Parses Intel HEX text into an image already filled with 0xFF. Every record
// must be whole, in hexadecimal, with a correct checksum and inside the
// image; the first record of another type than data ends the file. 0, or -1
// (with its log line) for a text that is not a whole, sound image.
int motors_parse_hex(const char* text, size_t length, uint8_t* image);
// The image of "/firmware/BLC.hex" in a new 8192-byte buffer (os_free), or
// NULL when the file cannot be read, memory is short or the text is refused.
uint8_t* motors_load_hex();
// The 120 page sums (8-bit sums of 64 bytes) in a new buffer, NULL for NULL.
uint8_t* motors_page_checksums(const uint8_t* image);

// One boot-loader command byte (its echo drained).
int motors_bl_command(uint8_t command);
// Reads an answer of `count` bytes within timeout_ms: 0 when whole.
int motors_bl_answer(uint8_t* buffer, int32_t count, uint32_t timeout_ms);

// Writes the 120 pages of the image: 0 when every page is acknowledged, -1.
int motors_bl_flash(const uint8_t* image);
// Compares the controller's page sums with these: 0 when all agree, -1.
int motors_bl_verify(const uint8_t* sums);
// Brings motor 1..4 from its boot loader into its application and reads its
// version record into info: 0, or an error.
int motors_boot_motor(int32_t motor, const uint8_t* image, const uint8_t* sums, uint32_t flags,
                      blc_info_t* info);
// The start-up of all four controllers: 0 when they all run and agree (the
// line is then ready), else -1 or an error, with emergency 1024 raised.
int motors_init();
