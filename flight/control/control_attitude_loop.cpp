// control_attitude_loop: angle errors to roll and pitch rate references, and
// the yaw error to the yaw-rate reference.
#include <cmath>
#include <numbers>

#include "flight/animations/animations.h"
#include "flight/control/control.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

namespace {

constexpr float kRateRefMax = 8.726646f;         // rad/s, 500 degrees/s
constexpr float kAngleIntegralMax = 1.7453293f;  // rad
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

int32_t millidegrees(float radians) {
  return control_truncate(kMillidegreesPerRadian * radians);
}

}  // namespace

void control_attitude_loop(control_context_t* c) {
  const control_gains_t g = control_gains_load();
  const float theta = c->angles[0];
  const float phi = c->angles[1];
  const float psi = c->angles[2];

  const float theta_total = c->theta_ref + c->hover_theta + c->trim_theta + anim_get_angle0();
  const float e_theta = theta_total - theta;
  const float phi_total = c->phi_ref + c->hover_phi + c->trim_phi + anim_get_angle1();
  const float e_phi = phi_total - phi;

  if (control_machine_state() == kCtrlStateLanded ||
      control_machine_forced() == kCtrlStateTakeoff) {
    // On the ground the integrators would wind up and the heading is
    // wherever the aircraft stands.
    c->int_phi = 0.0f;
    c->int_theta = 0.0f;
    c->psi_ref = psi;
  } else {
    // Stop integrating while the rate reference of the last step saturated.
    if (std::fabs(c->q_ref) < kRateRefMax) {
      c->int_theta =
          control_limit(c->int_theta + g.ea_ki * kControlStepSeconds * e_theta, kAngleIntegralMax);
    }
    if (std::fabs(c->p_ref) < kRateRefMax) {
      c->int_phi =
          control_limit(c->int_phi + g.ea_ki * kControlStepSeconds * e_phi, kAngleIntegralMax);
    }
  }

  c->p_ref = g.ea_kp * e_phi + c->int_phi;
  c->q_ref = g.ea_kp * e_theta + c->int_theta;

  // The heading error takes the short way round.
  float d = c->psi_ref - psi;
  if (std::fabs(d) > kPi) {
    c->psi_ref += c->psi_ref > 0.0f ? -kTwoPi : kTwoPi;
    d = c->psi_ref - psi;
  }
  c->r_ref = g.r_ki * d;

  c->p_ref = control_limit(c->p_ref, kRateRefMax);
  c->q_ref = control_limit(c->q_ref, kRateRefMax);

  const float yaw_rate_max = config_record.control_yaw + std::fabs(anim_get_yaw_rate());
  if (std::fabs(c->r_ref) > yaw_rate_max) {
    c->r_ref = std::copysign(yaw_rate_max, c->r_ref);
    // The heading reference waits where the limited rate reaches it; with a
    // zero gain there is no such point.
    if (g.r_ki != 0.0f) {
      c->psi_ref = c->r_ref / g.r_ki + psi;
    }
  }

  navdata_set_attitude_loop(millidegrees(theta_total), millidegrees(phi_total),
                            millidegrees(c->psi_ref), millidegrees(c->int_theta),
                            millidegrees(c->int_phi));
  navdata_set_attitude_loop_b(millidegrees(c->p_ref), millidegrees(c->q_ref),
                              millidegrees(c->r_ref));
}
