// Horizontal velocity estimation while flying: indoors an observer built on
// the airframe's drag, the tilt, the accelerometers and the downward camera's
// ground speed, which also adapts the accelerometer trims in flight; outdoors
// the gravity-free acceleration integrated and pulled towards the camera
// speed. Body velocities become levelled-frame ones with the vertical speed,
// and a position for the navdata. mm/s and mm/s², earth z down.
//
// Functions that another program links in its own version sit in files of
// their own: est_velocity_fuse_vision, est_velocity_from_vision,
// est_velocity_reset.
#pragma once

#include <cstdint>

inline constexpr float kGravityMm = 9810.0f;  // mm/s²
inline constexpr float kMgToMmS2 = 9.81f;     // mm/s² per mg
// Beyond this tilt (rad, 10 degrees) on the ground the camera speed is
// trusted without adapting the trims.
inline constexpr float kVelocityTiltLimit = 0.1745329f;
inline constexpr float kVisionGain = 20.0f;  // 1/s
// A camera speed this far (mm/s) from the estimate is not believed, once
// kVisionTrustSteps consistent or early steps have passed.
inline constexpr float kVisionDisagreement = 300.0f;
inline constexpr uint32_t kVisionTrustSteps = 300;
// Steps over which the trim biases start as a running mean.
inline constexpr uint32_t kTrimAverageSteps = 200;
inline constexpr float kAccelerometerGain = 5.0f;  // 1/s, weight of the drag residual
// Outdoor invalid-speed steps before the camera bit drops.
inline constexpr int32_t kOutdoorInvalidSteps = 100;
// Below this R[2][2] (about 78 degrees of tilt) no levelled velocity is made.
inline constexpr double kLevelledMinCos = 0.2;

struct est_velocity_state_t {
  float vx = 0.0f;  // indoor observer, body frame, mm/s
  float vy = 0.0f;
  uint32_t consistency = 0;
  int32_t sticky_mode = 0;
  int32_t outdoor_invalid = 0;
  float drag[2] = {0.6f, 0.8f};  // 1/s
  float pi_in[2][1] = {};
  float pi_out[2][1] = {};
  float integrator_in[2][1] = {};
  float integrator_out[2][1] = {};  // the outdoor observer's output, mm/s
  float position[3] = {};           // mm
};
extern est_velocity_state_t est_velocity_state;

// accs in mg, matrix the roll-and-pitch matrix, angles pitch, roll, yaw
// (rad), trims in mg (adapted indoors). 0.
int32_t est_velocity_update(const float* accs, const float* matrix, const float* angles,
                            float* trims);
int32_t est_velocity_fuse_vision(float ax, float ay, float* velocity, float pitch, float roll,
                                 float yaw, float* trims);
int32_t est_velocity_from_vision(float ax, float ay, float* velocity);
int32_t est_velocity_reset();
int32_t est_reset_velocity_counter();
