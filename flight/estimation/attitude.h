// Attitude estimation: a unit quaternion integrates the filtered gyro rates
// every step and is pulled towards the gravity the accelerometers measure,
// with a proportional gain and an integral one whose integrator is the gyro
// bias estimate. Also the accelerometer-only angles for the navdata.
//
// Quaternions are (w, x, y, z), vectors 3 floats, matrices 9 floats row by row.
#pragma once

#include <cstdint>

#include "flight/estimation/est_context.h"

// Gains of the gravity correction (bit patterns 0x3F10C3BC and 0x3C9A6A62).
inline constexpr float kAttitudeKp = 0.5654867f;
inline constexpr float kAttitudeKi = 0.01884956f;
inline constexpr float kRadToMillidegrees = 57295.78f;

// The aircraft's orientation, (1, 0, 0, 0) at load, never reset: a tilted
// start is absorbed by the correction.
extern float est_attitude_quaternion[4];

int32_t est_init_attitude(attitude_state_t* attitude, const float* accs, const float* rates);
int32_t est_update_attitude(attitude_state_t* attitude, const float* accs, const float* rates,
                            float* matrix_out, const float* trims);
// One step on est_attitude_quaternion: euler_out (roll, pitch, yaw), the
// block's bias updated, matrix_out the roll-and-pitch matrix.
void quat_integrate_attitude(float* euler_out, attitude_filter_block_t* block, float* matrix_out);

void quat_conjugate(float* out, const float* q);
float quat_norm(const float* q);
void quat_scale(float* out, const float* q, float s);
void quat_add(float* out, const float* p, const float* q);
// Hamilton product; out must be neither p nor q.
void quat_multiply(float* out, const float* p, const float* q);
// 1, or 0 when the norm is below float epsilon (q then becomes 0).
int32_t quat_normalise(float* q);
void quat_to_matrix(float* out, const float* q);
// (roll, pitch, yaw).
void quat_to_euler(float* out, const float* q);
// The rotation of roll and pitch with yaw 0.
void quat_matrix_from_angles(float pitch, float roll, float* out);
