// Ultrasound altitude: the echo in millimetres with the floor steps of a
// flight removed, the supervision of a lost echo (deafness), and the vertical
// speed that fuses the echo altitude with the vertical acceleration. Runs on
// the Acquisition thread.
//
// Functions that another program links in its own version sit in files of
// their own: est_ultrasound_altitude, us_deaf_supervision, est_vertical_speed.
#pragma once

#include <cstdint>

// mm per echo count.
inline constexpr float kUltrasoundMmPerCount = 0.272f;
// PIC:ultrasound_freq of the 22.22 Hz echo rate; any other value is 25 Hz.
inline constexpr int32_t kUltrasoundFreqSlow = 7;
// Altitude steps (mm) beyond these count as a change of floor.
inline constexpr int32_t kJumpThreshold = 120;
inline constexpr int32_t kJumpThresholdSlow = 135;
inline constexpr int32_t kJumpThresholdDescent = 300;
// Echoes during which the threshold stays put after deafness.
inline constexpr int32_t kDeafHoldEchoes = 25;
// Quiet echoes after a jump before the control altitude drops its offset.
inline constexpr int32_t kQuietEchoes = 5;
// Echo command of the sensor board that separates the ultrasound sources.
inline constexpr int32_t kSensorCommandSeparation = 16;
// Jump-storm windows: more than kJumpStormLimit jumps among the last 16
// echoes deafen until at most that many remain among the last 32.
inline constexpr int32_t kJumpWindowShort = 16;
inline constexpr int32_t kJumpWindowLong = 32;
inline constexpr int32_t kJumpStormLimit = 4;

struct us_altitude_state_t {
  int32_t last_freq = 8;
  int32_t base_threshold = kJumpThreshold;
  int32_t threshold = kJumpThreshold;
  int32_t separation_sent = 1;
  int32_t deaf_hold = 0;
  int32_t previous = 0;  // mm
  int32_t quiet = 0;
  int32_t offset_long = 0;   // every floor step of the flight, mm
  int32_t offset_short = 0;  // the steps since the last quiet spell, mm
};
extern us_altitude_state_t us_altitude_state;

struct us_deaf_state_t {
  int32_t deaf = 0;
  int32_t previous_bit2 = 0;
  int32_t simulate = 0;
  int32_t low_count = 0;
  int32_t high_count = 0;
  int32_t previous_raw = 0;
  int32_t jumps_short[kJumpWindowShort] = {};
  int32_t jumps_long[kJumpWindowLong] = {};
  int32_t index_short = 0;
  int32_t index_long = 0;
  int32_t sum_short = 0;
  int32_t sum_long = 0;
  int32_t storm = 0;
};
extern us_deaf_state_t us_deaf_state;

// Climb-rate derivative coefficients (b0, b1; 1, a1) for 22.22 and 25
// echoes per second.
inline constexpr float kVzDerivativeSlowB[2] = {8.076f, -8.076f};
inline constexpr float kVzDerivativeSlowA[2] = {1.0f, -0.6366f};
inline constexpr float kVzDerivativeB[2] = {8.242f, -8.242f};
inline constexpr float kVzDerivativeA[2] = {1.0f, -0.6703f};
// Jump echoes skipped before the climb rate is measured again.
inline constexpr int32_t kVzJumpSkip = 2;

struct us_vz_state_t {
  int32_t skip = 0;
  float measured = 0.0f;  // climb rate, mm/s
  int32_t coefficients_freq = 8;
  float derivative_b[2] = {kVzDerivativeB[0], kVzDerivativeB[1]};
  float derivative_a[2] = {kVzDerivativeA[0], kVzDerivativeA[1]};
  float derivative_in[1] = {};
  float derivative_out[1] = {};
  float pi_in[1] = {};
  float pi_out[1] = {};
  float integrator_in[1] = {};
  float integrator_out[1] = {};  // the vertical speed, mm/s, positive downwards
};
extern us_vz_state_t us_vz_state;

// Every run step: echo (15 bits) to mm, floor steps removed, published. 0.
int32_t est_ultrasound_altitude(uint16_t echo);
// On a new echo: STATE_US_DEAF and STATE_ALTITUDE_OK. 0.
int32_t us_deaf_supervision();
// Vertical acceleration in the levelled frame (mm/s², gravity removed,
// positive downwards) to the vertical speed (mm/s, positive downwards).
float est_vertical_speed(float acc_z);
// The vertical-speed part of the velocity reset: the estimate returns to 0
// and the climb-rate filter restarts at the present altitude with a climb
// rate of 0, its coefficients chosen again from PIC:ultrasound_freq when
// choose_coefficients is 1.
void us_vertical_speed_reset(int32_t choose_coefficients);
