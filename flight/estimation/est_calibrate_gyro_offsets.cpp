// Its own unit: the motor test program links its own version in its place.
#include <cmath>

#include "flight/estimation/estimation.h"
#include "programs/kelvane/config/config_table.h"

int32_t est_calibrate_gyro_offsets(gyro_calibration_t* gyros, const uint16_t* words) {
  est_module_state_t& m = est_module_state;
  const float thresholds[3] = {config_record.gyro_offset_thr_x, config_record.gyro_offset_thr_y,
                               config_record.gyro_offset_thr_z};
  constexpr auto kSamples = static_cast<float>(kGyroCalibrationSamples);
  float sums[3] = {};
  for (const auto& sample : m.calibration_ring) {
    for (int k = 0; k < 3; ++k) {
      sums[k] += sample[k];
    }
  }
  bool steady = true;
  for (int k = 0; k < 3; ++k) {
    // A word of 0 is a sensor not yet running, never a steady sample.
    if (words[k] == 0 ||
        std::fabs(static_cast<float>(words[k]) * kSamples - sums[k]) > kSamples * thresholds[k]) {
      steady = false;
    }
  }
  if (!steady) {
    for (int k = 0; k < 3; ++k) {
      m.calibration_ring[m.calibration_index][k] = static_cast<float>(words[k]);
    }
    m.calibration_index = (m.calibration_index + 1) % kGyroCalibrationSamples;
    return -1;
  }
  *gyros = gyro_calibration_t{};
  for (int k = 0; k < 3; ++k) {
    gyros->offsets[k] = sums[k] * kGyroCalibrationMean;
    gyros->gains[k] = config_record.gyros_gains[k];
  }
  return 0;
}
