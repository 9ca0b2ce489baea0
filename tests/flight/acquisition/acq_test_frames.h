// Sensor frames for the acquisition tests: a frame at rest with a correct
// checksum, and its wire bytes.
#pragma once

#include <array>
#include <cstdint>

#include "flight/sensor_board/adc_frame.h"

namespace acq_test {

inline adc_frame_t frame_at_rest(uint16_t sequence) {
  adc_frame_t frame{};
  frame.count = kAdcFrameCount;
  frame.sequence = sequence;
  frame.accs[0] = 2048;
  frame.accs[1] = 2048;
  frame.accs[2] = 3048;
  for (uint16_t& gyro : frame.gyros) {
    gyro = 1662;
  }
  frame.temperature = 0x0230;
  frame.word22 = 0x2222;
  frame.word24 = 0x2424;
  frame.word26 = 0x2626;
  frame.ultrasound = 0x0300;
  for (size_t i = 0; i < kAdcFrameTailSize; ++i) {
    frame.tail[i] = static_cast<uint8_t>(0xA0 + i);
  }
  frame.checksum = adc_frame_sum(frame);
  return frame;
}

inline std::array<uint8_t, kAdcFrameSize> wire(const adc_frame_t& frame) {
  std::array<uint8_t, kAdcFrameSize> bytes{};
  adc_frame_encode(frame, bytes.data());
  return bytes;
}

// The frame decoded from its wire bytes with one byte changed.
inline adc_frame_t with_byte(const adc_frame_t& frame, size_t offset, uint8_t value) {
  auto bytes = wire(frame);
  bytes[offset] = value;
  adc_frame_t changed{};
  adc_frame_decode(bytes.data(), &changed);
  return changed;
}

}  // namespace acq_test
