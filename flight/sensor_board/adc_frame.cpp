/*
 * Converts the sensor frame between its struct and its 46 wire bytes, and sums it to judge a
 * received one. The encoder and the sum both take their word order from words_of, while the
 * decoder repeats that order as plain indexes, so a change of layout must be made in both places.
 * Decoding checks nothing; adc_frame_check is a separate step on the decoded struct.
 */
#include "flight/sensor_board/adc_frame.h"

#include <array>

namespace {

constexpr size_t kWordCount = (kAdcFrameSize - kAdcFrameTailSize) / 2;  // 16 words before the tail

// The frame's words before the tail in wire order.
std::array<uint16_t, kWordCount> words_of(const adc_frame_t& frame) {
  // adc_frame_sum relies on the count being first and the checksum last here.
  return {frame.count,    frame.sequence, frame.accs[0],     frame.accs[1],
          frame.accs[2],  frame.gyros[0], frame.gyros[1],    frame.gyros[2],
          frame.gyros[3], frame.gyros[4], frame.temperature, frame.word22,
          frame.word24,   frame.word26,   frame.ultrasound,  frame.checksum};
}

uint16_t read_u16(const uint8_t* in) {
  // Low byte first: 0x34, 0x12 gives 0x1234.
  return static_cast<uint16_t>(in[0] | in[1] << 8);
}

}  // namespace

void adc_frame_encode(const adc_frame_t& frame, uint8_t out[kAdcFrameSize]) {
  const auto words = words_of(frame);
  for (size_t i = 0; i < kWordCount; ++i) {
    out[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  for (size_t i = 0; i < kAdcFrameTailSize; ++i) {
    out[2 * kWordCount + i] = frame.tail[i];
  }
}

void adc_frame_decode(const uint8_t in[kAdcFrameSize], adc_frame_t* frame) {
  std::array<uint16_t, kWordCount> words{};
  for (size_t i = 0; i < kWordCount; ++i) {
    words[i] = read_u16(in + 2 * i);
  }
  frame->count = words[0];
  frame->sequence = words[1];
  for (size_t i = 0; i < kAdcFrameAccs; ++i) {
    frame->accs[i] = words[2 + i];
  }
  for (size_t i = 0; i < kAdcFrameGyros; ++i) {
    frame->gyros[i] = words[5 + i];
  }
  frame->temperature = words[10];
  frame->word22 = words[11];
  frame->word24 = words[12];
  frame->word26 = words[13];
  frame->ultrasound = words[14];
  frame->checksum = words[15];
  for (size_t i = 0; i < kAdcFrameTailSize; ++i) {
    frame->tail[i] = in[2 * kWordCount + i];
  }
}

uint16_t adc_frame_sum(const adc_frame_t& frame) {
  const auto words = words_of(frame);
  uint32_t sum = 0;
  // From the sequence word to the ultrasound word; the checksum word is last.
  for (size_t i = 1; i + 1 < kWordCount; ++i) {
    sum += words[i];
  }
  // The raw tail is summed as seven little-endian words, so its size must stay even.
  for (size_t i = 0; i < kAdcFrameTailSize; i += 2) {
    sum += read_u16(frame.tail + i);
  }
  // Carries above 16 bits are dropped: 0xFFFF + 2 gives 1.
  return static_cast<uint16_t>(sum);
}

bool adc_frame_check(const adc_frame_t& frame, uint16_t* sum) {
  const uint16_t computed = adc_frame_sum(frame);
  // The sum is handed out even when the frame is then refused.
  if (sum != nullptr) {
    *sum = computed;
  }
  return frame.count == kAdcFrameCount && computed == frame.checksum;
}
