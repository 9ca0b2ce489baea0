// The sensor board's 46-byte frame, as the board sends it: sixteen-bit
// little-endian words, then 14 raw bytes. The encoder is the board's side
// (the simulated board builds its frames with it), the decoder and the check
// are the program's.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kAdcFrameSize = 46;
// The count word of a whole frame: every byte after it is covered by the sum.
inline constexpr uint16_t kAdcFrameCount = 44;
inline constexpr size_t kAdcFrameTailSize = 14;
inline constexpr size_t kAdcFrameAccs = 3;
inline constexpr size_t kAdcFrameGyros = 5;
// Ultrasound word: the echo in bits 0..14, a new echo flagged in bit 15.
inline constexpr uint16_t kAdcEchoMask = 0x7FFF;
inline constexpr uint16_t kAdcEchoFlag = 0x8000;

struct adc_frame_t {
  uint16_t count;  // bytes after this word that the checksum covers
  uint16_t sequence;
  uint16_t accs[kAdcFrameAccs];    // x, y, z
  uint16_t gyros[kAdcFrameGyros];  // x, y, z, then the two further gyros
  uint16_t temperature;
  uint16_t word22;
  uint16_t word24;
  uint16_t word26;
  uint16_t ultrasound;
  uint16_t checksum;
  uint8_t tail[kAdcFrameTailSize];
};

void adc_frame_encode(const adc_frame_t& frame, uint8_t out[kAdcFrameSize]);
void adc_frame_decode(const uint8_t in[kAdcFrameSize], adc_frame_t* frame);

// The 16-bit sum of the words after the count word, the checksum word left
// out: what the checksum word of a whole frame holds.
uint16_t adc_frame_sum(const adc_frame_t& frame);
// True for a whole frame (count 44) whose checksum word equals its sum. A
// shorter count would leave the checksum word uncovered, so that an all-zero
// frame would pass: only the whole frame is accepted. `sum` (may be NULL)
// receives the computed sum.
bool adc_frame_check(const adc_frame_t& frame, uint16_t* sum);
