// control_hover_loop: the horizontal velocity into small pitch and roll
// corrections that hold the aircraft still (or at a followed tag's
// distance).
#include "flight/control/control.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "platform/maths/scalar_maths.h"

namespace {

// The gains are per m/s; the velocities are in mm/s.
constexpr float kGainPerMm = 1000.0f;
// A followed tag is kept at this distance; mm/s of target speed per unit.
constexpr float kTagDistance = 150.0f;
constexpr float kTagSpeedGain = 5.0f;
constexpr float kCorrectionMax = 0.2617994f;  // rad, 15 degrees

}  // namespace

void control_hover_loop(control_context_t* c) {
  const control_gains_t g = control_gains_load();
  const float kp = g.hov_kp / kGainPerMm;
  const float ki = g.hov_ki / kGainPerMm;

  float raw = 0.0f;
  const color_tag_result_t* tag = control_followed_tag();
  if (tag != nullptr && ui_get_tilt_a() == 0) {
    raw = (tag->distance[0] - kTagDistance) * kTagSpeedGain;
  }
  const float vt = control_input_filter(&c->hover_target_filter, raw);

  const float* v = kelvane_get_velocity();
  const float vx = v[0];
  const float vy = v[1];
  // The integrators rest while the braking trajectory flies.
  const bool braking = c->braking_time != 0.0f;
  if (!braking) {
    c->hover_int_phi += ki * -vy * kControlStepSeconds;
  } else {
    c->hover_int_phi = 0.0f;
  }
  float p_phi = -vy * kp;
  if (!braking) {
    c->hover_int_theta += -ki * (vt - vx) * kControlStepSeconds;
  } else {
    c->hover_int_theta = 0.0f;
  }
  float p_theta = -kp * (vt - vx);

  vector2_clamp_norm(kCorrectionMax, &c->hover_int_phi, &c->hover_int_theta);
  vector2_clamp_norm(kCorrectionMax, &p_phi, &p_theta);

  c->hover_phi = c->hover_int_phi + p_phi;
  c->hover_theta = c->hover_int_theta + p_theta;

  navdata_set_hover_loop(c->hover_int_phi, c->hover_phi, c->hover_int_theta, c->hover_theta);
}
