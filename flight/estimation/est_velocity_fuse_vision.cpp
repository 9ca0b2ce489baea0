// Its own unit: the motor test program links its own version in its place.
#include <cmath>

#include "flight/estimation/estimation.h"
#include "flight/estimation/velocity.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

namespace {

constexpr int32_t kModeFixedGain = 1;

// The camera's weight in the observer, adapting the trim biases (mm/s²) to
// the drag-model residual while the camera agrees with the estimate.
float vision_gain(est_velocity_state_t& s, const velocity_estimate_t* vision, float vx, float ax,
                  float ay, float* bx, float* by, bool fixed_gain) {
  // Tested before the record, so a fixed gain applies even to a null or invalid one, and the trims
  // do not adapt.
  if (fixed_gain) {
    return kVisionGain;
  }
  if (vision == nullptr || vision->valid == 0) {
    return 0.0f;
  }
  const float cx = vision->published_speed[0];
  const float cy = vision->published_speed[1];
  // Only x is compared. The first kVisionTrustSteps accepted steps pass even when they disagree,
  // and the negated test makes a NaN count as disagreement.
  if (!(std::fabs(vx - cx) < kVisionDisagreement) && s.consistency >= kVisionTrustSteps) {
    return 0.0f;
  }
  // Counted before the division, so the divisor is at least 1. Halfway through kTrimAverageSteps
  // lambda is 2, and it falls to 1 at the end.
  s.consistency += 1;
  // A running mean over the first steps, then a one-second average.
  const float lambda = s.consistency < kTrimAverageSteps ? static_cast<float>(kTrimAverageSteps) /
                                                               static_cast<float>(s.consistency)
                                                         : 1.0f;
  *bx += -lambda * kEstStepSeconds * (*bx - (s.drag[0] * cx + ax));
  *by += -lambda * kEstStepSeconds * (*by - (s.drag[1] * cy + ay));
  return kVisionGain;
}

}  // namespace

// Advances the velocity by one explicit Euler step of a drag model, corrected by the camera and
// the accelerometers. The trims come in as mg, act as accelerometer biases in mm/s² and go back as
// mg; z is not touched.
int32_t est_velocity_fuse_vision(float ax, float ay, float* velocity, float pitch, float roll,
                                 float /*yaw*/, float* trims) {
  est_velocity_state_t& s = est_velocity_state;
  const velocity_estimate_t* vision = kelvane_get_vision_record();
  const float cx = vision != nullptr ? vision->published_speed[0] : 0.0f;
  const float cy = vision != nullptr ? vision->published_speed[1] : 0.0f;
  float bx = kMgToMmS2 * trims[0];
  float by = kMgToMmS2 * trims[1];

  const bool tilted = std::fabs(roll) > kVelocityTiltLimit || std::fabs(pitch) > kVelocityTiltLimit;
  const bool grounded = est_control_grounded() != 0;
  if (kelvane_state_test(STATE_FLYING) == 0) {
    // Each flight has to earn the camera's trust again and restarts the running mean of the trims.
    s.consistency = 0;
  }
  if (est_ui_velocity_mode() > 1) {
    kelvane_state_set(STATE_CAMERA_VELOCITY, 1);
  }
  // One sight of manual_trim latches the fixed gain, and est_velocity_reset carries it over, so
  // clearing the setting later does not undo it.
  if (s.sticky_mode == 0 && config_record.manual_trim != 0) {
    s.sticky_mode = kModeFixedGain;
  }
  const bool fixed_gain = s.sticky_mode == kModeFixedGain || (grounded && tilted);
  const float k = vision_gain(s, vision, s.vx, ax, ay, &bx, &by, fixed_gain);

  const double g0 = s.drag[0];
  const double g1 = s.drag[1];
  const double kd = k;
  const double vx = s.vx;
  const double vy = s.vy;
  // The terms are gravity along the tilted axis, drag, the pull towards the camera and the
  // accelerometer residual. The residual vanishes when ax equals bx - g0 * vx, the drag alone.
  // With no tilt, vx = 0, ax = bx and cx = 100, only k * 100 remains.
  const double bracket_x = -static_cast<double>(kGravityMm) * std::sin(static_cast<double>(pitch)) -
                           g0 * vx + kd * (cx - vx) -
                           static_cast<double>(kAccelerometerGain) * (g0 * vx + ax - bx);
  s.vx = static_cast<float>(vx + static_cast<double>(kEstStepSeconds) * bracket_x);
  // Roll enters with the opposite sign to pitch: a positive roll accelerates towards +y, a
  // positive pitch towards -x.
  const double bracket_y = static_cast<double>(kGravityMm) * std::sin(static_cast<double>(roll)) -
                           g1 * vy + kd * (cy - vy) -
                           static_cast<double>(kAccelerometerGain) * (g1 * vy + ay - by);
  s.vy = static_cast<float>(vy + static_cast<double>(kEstStepSeconds) * bracket_y);

  velocity[0] = s.vx;
  velocity[1] = s.vy;
  trims[0] = bx / kMgToMmS2;
  trims[1] = by / kMgToMmS2;
  return 0;
}
