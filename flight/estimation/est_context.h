// The estimation machine's context: one static record, zero at load, bound to
// est_fsm by the Acquisition thread. The control laws read the attitude and
// the rates from it; everything in it is written by the Acquisition thread
// only, so it is read without a lock.
#pragma once

#include <cstdint>

#include "flight/sensor_board/adc_frame.h"

// Orders of the estimation filters.
inline constexpr int32_t kEstSensorFilterOrder = 6;
inline constexpr int32_t kEstBatteryFilterOrder = 1;
inline constexpr int32_t kEstTemperatureFilterOrder = 1;

struct battery_filter_t {
  float raw;     // last raw count
  float gain;    // mV per count
  float offset;  // counts
  float output_history[kEstBatteryFilterOrder];
  float input_history[kEstBatteryFilterOrder];
};

struct sensor_filter_history_t {
  float output_history[kEstSensorFilterOrder];
  float input_history[kEstSensorFilterOrder];
};

struct acc_calibration_t {
  float raw[3];     // counts
  float gains[9];   // row-major, mg per count
  float offset[3];  // mg
  sensor_filter_history_t axis[3];
  float temperature_output_history[kEstTemperatureFilterOrder];
  float temperature_input_history[kEstTemperatureFilterOrder];
};

struct gyro_calibration_t {
  float raw[3];      // counts
  float gains[3];    // rad/s per count
  float offsets[3];  // counts
  sensor_filter_history_t axis[3];
};

// The attitude filter's input block, handed over as one record; the filter
// updates the bias in place.
struct attitude_filter_block_t {
  float acc_g[3];  // trimmed accelerations, g
  float gyro[3];   // filtered rates, rad/s
  float kp;        // proportional gain of the gravity correction
  float ki;        // integral gain, the bias integrator
  float bias[3];   // gyro bias estimate, rad/s
  float dt;        // s
};

struct attitude_state_t {
  float theta_acc;  // rad, pitch from the accelerometers alone
  float phi_acc;    // rad, roll from the accelerometers alone
  float psi_acc;    // always 0
  float theta;      // rad, pitch
  float phi;        // rad, roll
  float psi;        // rad, yaw
  attitude_filter_block_t block;
  float initial_matrix[9];
  float cos_phi_cos_theta;
  float cos_theta_sin_phi;
  float cos_phi_sin_theta;
  float minus_sin_theta_sin_phi;
};

struct est_context_t {
  adc_frame_t* frame;           // the acquisition's frame, echo flag already split off
  const uint16_t* battery_raw;  // the count the acquisition keeps beside the frame
  battery_filter_t battery;
  acc_calibration_t accs;
  gyro_calibration_t gyros;
  attitude_state_t attitude;
  float gyro_sum[3];  // rad/s, summed since start
  uint32_t gyro_count;
  float* accs_out;           // 3 floats, mg (the state record's)
  float trims[3];            // mg; z is carried only
  float rates[3];            // rad/s, filtered, bias not removed
  float* rates_out;          // 3 floats, rad/s (the state record's)
  float attitude_matrix[9];  // row-major, roll and pitch with yaw 0
  uint32_t analog_out[4];    // acq_scale_analog4's output, mV
};

// The one record the Acquisition thread binds to est_fsm.
extern est_context_t est_context;
