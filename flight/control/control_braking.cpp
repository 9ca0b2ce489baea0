// The pieces of the braking trajectory that every program's version of it
// shares: the planning at the first step and the reference of one axis.
#include <cmath>

#include "flight/control/control.h"
#include "flight/state/kelvane_state.h"

namespace {

// A body velocity beyond this at planning is not believed, m/s.
constexpr float kVelocityBelieved = 10.0f;
constexpr float kVelocityReplaced = 5.0f;
constexpr float kMetresPerMm = 0.001f;

float believed(float v) {
  return std::fabs(v) > kVelocityBelieved ? std::copysign(kVelocityReplaced, v) : v;
}

}  // namespace

constinit control_braking_plan_t control_braking_plan{};

void control_braking_plan_start(const control_context_t* c, float duration) {
  control_braking_plan_t& plan = control_braking_plan;
  const float* body = kelvane_get_velocity_aux();
  plan.vx = believed(body[0] * kMetresPerMm);
  plan.vy = believed(body[1] * kMetresPerMm);
  plan.theta0 = c->angles[0];
  plan.phi0 = c->angles[1];
  const float k = 1.0f / (duration * duration * duration);
  plan.ax = -(kControlGravity * plan.theta0 + kControlBrakingDragX * plan.vx -
              3.0f * plan.vx / duration) *
            k;
  plan.bx = plan.vx * k;
  plan.ay =
      (kControlGravity * plan.phi0 - kControlBrakingDragY * plan.vy + 3.0f * plan.vy / duration) *
      k;
  plan.by = plan.vy * k;
}

float control_braking_body_velocity(int32_t axis) {
  return kelvane_get_velocity_aux()[axis] * kMetresPerMm;
}

float control_braking_axis(const control_braking_axis_t& axis, float t, float tau,
                           control_braking_terms_t* terms) {
  if (terms != nullptr) {
    *terms = {};
  }
  if (axis.v0 == 0.0f) {
    return 0.0f;
  }
  // Once the motion has stopped or reversed, or the time is up, the axis is
  // left alone.
  if (!(axis.v / axis.v0 > 0.0f) || tau < 0.0f) {
    return 0.0f;
  }
  const float c = axis.a * t + axis.b;
  const float tau2 = tau * tau;
  const float tau3 = tau2 * tau;
  const float p0 = c * tau3;
  const float p1 = -3.0f * c * tau2 + axis.a * tau3;
  const float p2 = 6.0f * c * tau - 6.0f * axis.a * tau2;
  const float p3 = 18.0f * axis.a * tau - 6.0f * c;
  const float g0 = (axis.drag * p0 + p1) / axis.gravity;
  const float g1 = (axis.drag * p1 + p2) / axis.gravity;
  const float g2 = (axis.drag * p2 + p3) / axis.gravity;
  if (terms != nullptr) {
    *terms = {g0, g1, g2};
  }
  const control_braking_weights_t& w = *axis.weights;
  return (g2 + w.w1 * g1 + w.w0 * g0) / w.n;
}
