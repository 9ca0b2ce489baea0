// The two records the sensor board keeps in its own flash: the production
// record (its factory calibration, 102 bytes, floats little-endian) and the
// calibration record (30 opaque bytes). Both are held as the board sends
// them; the production record's fields are read and written here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPicProductionSize = 102;
// The production record's area in the save file: the record and 2 bytes.
inline constexpr size_t kPicProductionAreaSize = 104;
inline constexpr size_t kPicCalibrationSize = 30;

struct pic_production_record_t {
  uint8_t bytes[kPicProductionSize];
};

struct pic_calibration_record_t {
  uint8_t bytes[kPicCalibrationSize];
};

// The production record's fields, in record order.
struct pic_production_values_t {
  float accs_offset[3];
  float accs_gains[9];  // row by row
  float gyros_offset[3];
  float gyros_gains[3];
  float gyros110_offset[2];  // the two further gyros
  float gyros110_gains[2];
  float gyro_offset_thr[3];  // x, y, z
  uint16_t pwm_ref_gyros;    // as stored; its sign is the reader's
};

void pic_production_encode(const pic_production_values_t& values, pic_production_record_t* out);
void pic_production_decode(const pic_production_record_t& record, pic_production_values_t* out);

// 0 when equal, -1 otherwise: the three thresholds (as floats) and the
// 16-bit value, then the bytes of the offsets and gains.
int pic_compare_production(const pic_production_record_t* a, const pic_production_record_t* b);
// -1 when any of the 30 bytes differs, else 0.
int pic_compare30(const pic_calibration_record_t* a, const pic_calibration_record_t* b);
