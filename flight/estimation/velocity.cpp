// The velocity estimator's state and its step while flying.
#include "flight/estimation/velocity.h"

#include <cmath>

#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/maths/matrix.h"
#include "programs/kelvane/config/config_table.h"

est_velocity_state_t est_velocity_state;

int32_t est_velocity_update(const float* accs, const float* matrix, const float* angles,
                            float* trims) {
  est_velocity_state_t& s = est_velocity_state;
  constexpr float kGravity[3] = {0.0f, 0.0f, kGravityMm};
  float transposed[9];
  // The matrix takes body vectors to the levelled frame, so its transpose, the inverse of a
  // rotation, brings gravity into the body frame. When level, a z reading of -1000 mg becomes
  // -9810 mm/s² and the sum below is 0.
  mat3_transpose(transposed, matrix);
  float gravity_body[3];
  mat3_mul_vec3(gravity_body, transposed, kGravity);
  // The accelerometers feel everything but gravity: add it back.
  float measured[3];
  vec3_scale(measured, accs, kMgToMmS2);
  float body[3];
  vec3_add(body, measured, gravity_body);
  float levelled[3];
  mat3_mul_vec3(levelled, matrix, body);

  const float vz = est_vertical_speed(levelled[2]);
  float v[2];
  // The outdoor observer gets accelerations with gravity added back, the indoor one the plain
  // measured ones.
  if (config_record.outdoor != 0) {
    est_velocity_from_vision(body[0], body[1], v);
  } else {
    est_velocity_fuse_vision(measured[0], measured[1], v, angles[0], angles[1], angles[2], trims);
  }

  float w = 0.0f;
  float vlx = 0.0f;
  float vly = 0.0f;
  // Solves vz = v[0]·m[6] + v[1]·m[7] + w·m[8] for the body z speed w, so m[8] must stay well away
  // from 0. Otherwise w, vlx and vly remain 0 and the horizontal position holds for this step.
  if (static_cast<double>(matrix[8]) > kLevelledMinCos) {
    w = (vz - v[0] * matrix[6] - v[1] * matrix[7]) / matrix[8];
    vlx = v[0] * matrix[0] + v[1] * matrix[1] + w * matrix[2];
    vly = v[0] * matrix[3] + v[1] * matrix[4] + w * matrix[5];
  } else {
    kelvane_state_set(STATE_CAMERA_VELOCITY, 0);
  }

  const float yaw = angles[2];
  const float cy = std::cos(yaw);
  const float sy = std::sin(yaw);
  // Yaw turns the levelled velocity into the position's axes: 1000 mm/s along x at yaw 0 adds 5 mm
  // per step.
  s.position[0] += (vlx * cy - vly * sy) * kEstStepSeconds;
  s.position[1] += (vlx * sy + vly * cy) * kEstStepSeconds;
  s.position[2] = -static_cast<float>(kelvane_get_ultrasound_raw());
  navdata_set_speeds_demo(s.position[0], s.position[1], s.position[2]);
  kelvane_set_velocity(kelvane_vec3_t{v[0], v[1], w}, kelvane_vec3_t{vlx, vly, vz});
  return 0;
}

// Clears the counter alone; velocities, filter histories and position carry on.
int32_t est_reset_velocity_counter() {
  est_velocity_state.consistency = 0;
  return 0;
}
