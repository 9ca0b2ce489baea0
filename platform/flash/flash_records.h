// Byte layouts of the binary records kept in flash: every field a 32-bit
// little-endian word, floats as their IEEE-754 bit patterns.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kFlashWordSize = 4;
// Five floats: trims theta, phi, psi, then the gaz feed-forward with the hull
// and without it.
inline constexpr size_t kTrimsWords = 5;
inline constexpr size_t kAccsWords = 3;
inline constexpr size_t kHarmonisationWords = 9;  // 3 x 3, row by row
inline constexpr size_t kEmergencyWords = 11;
inline constexpr size_t kCalibrationsWords = 17;

inline constexpr size_t kTrimsRecordSize = kTrimsWords * kFlashWordSize;                  // 20
inline constexpr size_t kAccsRecordSize = kAccsWords * kFlashWordSize;                    // 12
inline constexpr size_t kHarmonisationRecordSize = kHarmonisationWords * kFlashWordSize;  // 36
inline constexpr size_t kEmergencyRecordSize = kEmergencyWords * kFlashWordSize;          // 44
inline constexpr size_t kExceptionRecordSize = kFlashWordSize;                            // 4
inline constexpr size_t kCalibrationsRecordSize = kCalibrationsWords * kFlashWordSize;    // 68

// One incident record of "/data/emergency.bin".
struct emergency_record_t {
  uint32_t reason;
  uint32_t kelvane_state;  // state word at the raise
  int32_t vbat;            // mV
  float accs[3];           // mg
  float gyros[3];
  int32_t altitude;
  int32_t ctrl_state;  // control state machine's current state
};

// The calibration record of "/data/calibrations.bin", kept whole.
struct calibrations_record_t {
  uint32_t words[kCalibrationsWords];
};

void flash_put_u32(uint8_t* out, uint32_t value);
uint32_t flash_get_u32(const uint8_t* in);
void flash_encode_floats(const float* values, size_t count, uint8_t* out);
void flash_decode_floats(const uint8_t* in, size_t count, float* values);

void emergency_record_encode(const emergency_record_t& record, uint8_t* out);
void emergency_record_decode(const uint8_t* in, emergency_record_t* record);
void exception_record_encode(uint32_t code, uint8_t* out);
uint32_t exception_record_decode(const uint8_t* in);
void calibrations_record_encode(const calibrations_record_t& record, uint8_t* out);
void calibrations_record_decode(const uint8_t* in, calibrations_record_t* record);
