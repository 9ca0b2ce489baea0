/*
 * Converts the production record between its 102 bytes and named values, and compares records.
 * Encoding and decoding share one table of byte offsets and must stay mirror images, since a field
 * moved in one alone would be read from the wrong place. Each field is placed separately, so the
 * record does not depend on the host's byte order or structure padding.
 */
#include "flight/sensor_board/pic_records.h"

#include <bit>
#include <cstring>

namespace {

// Byte offsets of the production record.
constexpr size_t kAccsOffsetAt = 0;
// Each offset is the previous one plus 4 bytes per float: the 9 gains take 12 to 47, so the next
// field starts at 48.
constexpr size_t kAccsGainsAt = 12;
constexpr size_t kGyrosOffsetAt = 48;
constexpr size_t kGyrosGainsAt = 60;
constexpr size_t kGyros110OffsetAt = 72;
constexpr size_t kGyros110GainsAt = 80;
constexpr size_t kThresholdsAt = 88;
// The 16-bit value takes bytes 100 and 101, the last of the record.
constexpr size_t kPwmRefAt = 100;
constexpr size_t kCalibrationBytes = kThresholdsAt;  // offsets and gains

void put_floats(const float* values, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // The bits are sent low byte first whatever the host: 1.0 is 0x3F800000 and becomes 00 00 80
    // 3F.
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    for (size_t b = 0; b < 4; ++b) {
      out[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
  }
}

void get_floats(const uint8_t* in, size_t count, float* values) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits = 0;
    for (size_t b = 0; b < 4; ++b) {
      bits |= static_cast<uint32_t>(in[4 * i + b]) << (8 * b);
    }
    // The bit pattern is restored unchanged, so decoding and encoding involve no rounding.
    values[i] = std::bit_cast<float>(bits);
  }
}

}  // namespace

void pic_production_encode(const pic_production_values_t& values, pic_production_record_t* out) {
  uint8_t* bytes = out->bytes;
  put_floats(values.accs_offset, 3, bytes + kAccsOffsetAt);
  put_floats(values.accs_gains, 9, bytes + kAccsGainsAt);
  put_floats(values.gyros_offset, 3, bytes + kGyrosOffsetAt);
  put_floats(values.gyros_gains, 3, bytes + kGyrosGainsAt);
  put_floats(values.gyros110_offset, 2, bytes + kGyros110OffsetAt);
  put_floats(values.gyros110_gains, 2, bytes + kGyros110GainsAt);
  put_floats(values.gyro_offset_thr, 3, bytes + kThresholdsAt);
  // Low byte first, like the floats: 0x1234 is stored as 34 12.
  bytes[kPwmRefAt] = static_cast<uint8_t>(values.pwm_ref_gyros & 0xFF);
  bytes[kPwmRefAt + 1] = static_cast<uint8_t>(values.pwm_ref_gyros >> 8);
}

void pic_production_decode(const pic_production_record_t& record, pic_production_values_t* out) {
  const uint8_t* bytes = record.bytes;
  get_floats(bytes + kAccsOffsetAt, 3, out->accs_offset);
  get_floats(bytes + kAccsGainsAt, 9, out->accs_gains);
  get_floats(bytes + kGyrosOffsetAt, 3, out->gyros_offset);
  get_floats(bytes + kGyrosGainsAt, 3, out->gyros_gains);
  get_floats(bytes + kGyros110OffsetAt, 2, out->gyros110_offset);
  get_floats(bytes + kGyros110GainsAt, 2, out->gyros110_gains);
  get_floats(bytes + kThresholdsAt, 3, out->gyro_offset_thr);
  out->pwm_ref_gyros = static_cast<uint16_t>(bytes[kPwmRefAt] | bytes[kPwmRefAt + 1] << 8);
}

int pic_compare_production(const pic_production_record_t* a, const pic_production_record_t* b) {
  pic_production_values_t va{};
  pic_production_values_t vb{};
  pic_production_decode(*a, &va);
  pic_production_decode(*b, &vb);
  for (size_t i = 0; i < 3; ++i) {
    // Compared as floats and not as bytes, so 0.0 equals -0.0, while a NaN differs even from
    // itself.
    if (va.gyro_offset_thr[i] != vb.gyro_offset_thr[i]) {
      return -1;
    }
  }
  if (va.pwm_ref_gyros != vb.pwm_ref_gyros) {
    return -1;
  }
  // Only the first 88 bytes are compared here, as the thresholds and the 16-bit value were
  // compared above. In this part a single differing bit counts, even between 0.0 and -0.0.
  return std::memcmp(a->bytes, b->bytes, kCalibrationBytes) == 0 ? 0 : -1;
}

int pic_compare30(const pic_calibration_record_t* a, const pic_calibration_record_t* b) {
  return std::memcmp(a->bytes, b->bytes, kPicCalibrationSize) == 0 ? 0 : -1;
}
