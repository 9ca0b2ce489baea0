// control_rate_loop: rate errors to the three differential commands of the
// mixer.
#include "flight/control/control.h"

namespace {

constexpr float kRateIntegralMax = 30.0f;
// The rate loop has no integral action: its integrators hold their value.
constexpr float kRateKi = 0.0f;
constexpr float kMixMax = 92.5f;  // PWM units
// The roll and pitch commands are turned by 45 degrees onto the diagonals of
// the X frame.
constexpr double kHalfSqrt2 = 0.707106781186548;

}  // namespace

void control_rate_loop(control_context_t* c) {
  const control_gains_t g = control_gains_load();
  const float ep = c->p_ref - c->rates[0];
  const float eq = c->q_ref - c->rates[1];

  const int32_t state = control_machine_state();
  if (state == kCtrlStateTakeoff || state == kCtrlStateLanded) {
    c->int_p = 0.0f;
    c->int_q = 0.0f;
  } else {
    c->int_p = control_limit(c->int_p + ep * kRateKi, kRateIntegralMax);
    c->int_q = control_limit(c->int_q + eq * kRateKi, kRateIntegralMax);
  }

  const float up = g.pq_kp * ep + c->int_p;
  const float uq = g.pq_kp * eq + c->int_q;
  c->mix_a = static_cast<float>(static_cast<double>(up + uq) * kHalfSqrt2);
  c->mix_b = static_cast<float>(static_cast<double>(up - uq) * kHalfSqrt2);
  c->mix_c = g.r_kp * (c->r_ref - c->rates[2]);

  c->mix_a = control_limit(c->mix_a, kMixMax);
  c->mix_b = control_limit(c->mix_b, kMixMax);
  c->mix_c = control_limit(c->mix_c, kMixMax);
}
