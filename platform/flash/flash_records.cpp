/*
 * Converts flash records to and from bytes one 32-bit word at a time, least significant byte
 * first, so the stored form depends on neither the processor's byte order nor struct padding.
 * Everything goes through flash_put_u32 and flash_get_u32, and each encoder has a decoder that
 * uses the same offsets. No lengths are checked here: the caller provides a buffer of the full
 * record size.
 */
#include "platform/flash/flash_records.h"

#include <bit>

void flash_put_u32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t flash_get_u32(const uint8_t* in) {
  // Each byte is widened before its shift, because a plain byte of 0x80 or more shifted by 24
  // would overflow a signed int.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void flash_encode_floats(const float* values, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // The bit pattern is stored, not the rounded value: 1.0f is 0x3F800000 and becomes the bytes
    // 00 00 80 3F.
    flash_put_u32(out + i * kFlashWordSize, std::bit_cast<uint32_t>(values[i]));
  }
}

void flash_decode_floats(const uint8_t* in, size_t count, float* values) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = std::bit_cast<float>(flash_get_u32(in + i * kFlashWordSize));
  }
}

void emergency_record_encode(const emergency_record_t& record, uint8_t* out) {
  flash_put_u32(out + 0, record.reason);
  flash_put_u32(out + 4, record.kelvane_state);
  flash_put_u32(out + 8, static_cast<uint32_t>(record.vbat));
  // Three floats take 12 bytes, so gyros start at 24 and altitude at 36; the last word ends at 44,
  // which is kEmergencyRecordSize.
  flash_encode_floats(record.accs, 3, out + 12);
  flash_encode_floats(record.gyros, 3, out + 24);
  flash_put_u32(out + 36, static_cast<uint32_t>(record.altitude));
  flash_put_u32(out + 40, static_cast<uint32_t>(record.ctrl_state));
}

void emergency_record_decode(const uint8_t* in, emergency_record_t* record) {
  record->reason = flash_get_u32(in + 0);
  record->kelvane_state = flash_get_u32(in + 4);
  record->vbat = static_cast<int32_t>(flash_get_u32(in + 8));
  flash_decode_floats(in + 12, 3, record->accs);
  flash_decode_floats(in + 24, 3, record->gyros);
  record->altitude = static_cast<int32_t>(flash_get_u32(in + 36));
  record->ctrl_state = static_cast<int32_t>(flash_get_u32(in + 40));
}

void exception_record_encode(uint32_t code, uint8_t* out) {
  flash_put_u32(out, code);
}

uint32_t exception_record_decode(const uint8_t* in) {
  return flash_get_u32(in);
}

void calibrations_record_encode(const calibrations_record_t& record, uint8_t* out) {
  for (size_t i = 0; i < kCalibrationsWords; ++i) {
    flash_put_u32(out + i * kFlashWordSize, record.words[i]);
  }
}

void calibrations_record_decode(const uint8_t* in, calibrations_record_t* record) {
  for (size_t i = 0; i < kCalibrationsWords; ++i) {
    record->words[i] = flash_get_u32(in + i * kFlashWordSize);
  }
}
