// Shared by the estimation tests: a clean slate for every module's state, and
// sensor frames built from physical values in the sensor board's own raw
// units (what the default configuration's offsets and gains undo).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "flight/estimation/attitude.h"
#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/estimation/velocity.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

namespace est_test {

// Gyro counts per rad/s on x and y, and on z.
inline constexpr float kGyroXyRadPerCount = 0.00689405063f;
inline constexpr float kGyroZRadPerCount = 0.00362155819f;
inline constexpr uint16_t kAccZero = 2048;
inline constexpr uint16_t kGyroZero = 1662;

// Specific force in mg (x forward, y right, z down: (0, 0, -1000) at rest),
// body rates in rad/s.
struct physical_t {
  float fx = 0.0f;
  float fy = 0.0f;
  float fz = -1000.0f;
  float p = 0.0f;
  float q = 0.0f;
  float r = 0.0f;
};

inline uint16_t word_of(float value) {
  return static_cast<uint16_t>(std::lround(value));
}

inline void fill_raw(const physical_t& s, uint16_t* accs, uint16_t* gyros,
                     uint16_t gyro_zero = kGyroZero) {
  accs[0] = word_of(kAccZero + s.fx);
  accs[1] = word_of(kAccZero - s.fy);
  accs[2] = word_of(kAccZero - s.fz);
  gyros[0] = word_of(gyro_zero + s.p / kGyroXyRadPerCount);
  gyros[1] = word_of(gyro_zero - s.q / kGyroXyRadPerCount);
  gyros[2] = word_of(gyro_zero - s.r / kGyroZRadPerCount);
}

inline uint16_t echo_counts(float millimetres) {
  return word_of(millimetres / kUltrasoundMmPerCount);
}

// Every module's state as at load, the state word clear, default settings.
class EstimationTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  static void reset_all() {
    config_record = kConfigRecordDefaults;
    est_set_links(nullptr);
    est_set_tuning(nullptr);
    est_module_state = est_module_state_t{};
    est_context = est_context_t{};
    est_fsm.state = kEstStateCalibrate;
    est_fsm.forced = 0;
    us_altitude_state = us_altitude_state_t{};
    us_deaf_state = us_deaf_state_t{};
    us_vz_state = us_vz_state_t{};
    est_velocity_state = est_velocity_state_t{};
    est_attitude_quaternion[0] = 1.0f;
    est_attitude_quaternion[1] = 0.0f;
    est_attitude_quaternion[2] = 0.0f;
    est_attitude_quaternion[3] = 0.0f;
    kelvane_state_record.kelvane_state = 0;
    kelvane_state_record.ultrasound_flag = 0;
    kelvane_state_record.ultrasound_word = 0;
    kelvane_set_ultrasound(0, 0, 0);
    *kelvane_get_vision_record() = velocity_estimate_t{};
  }

  static void set_flying(bool flying) { kelvane_state_set(STATE_FLYING, flying ? 1 : 0); }
};

}  // namespace est_test
