// control_hover_trajectory: the braking at hover entry, planned at its first
// step and evaluated at every step into the pitch and roll references.
#include "flight/control/control.h"
#include "programs/kelvane/config/config_table.h"

void control_hover_trajectory(control_context_t* c) {
  const float t = c->braking_time;
  const float tau = control_braking_duration - t;
  if (t == 0.0f) {
    control_braking_plan_start(c, control_braking_duration);
  }
  const control_braking_plan_t& plan = control_braking_plan;
  const bool without_shell = config_record.flight_without_shell != 0;

  const control_braking_axis_t x{
      plan.vx,
      control_braking_body_velocity(0),
      plan.ax,
      plan.bx,
      kControlBrakingDragX,
      -kControlGravity,
      without_shell ? &kControlBrakingPitchWithoutShell : &kControlBrakingPitchWithShell};
  const control_braking_axis_t y{
      plan.vy,
      control_braking_body_velocity(1),
      plan.ay,
      plan.by,
      kControlBrakingDragY,
      kControlGravity,
      without_shell ? &kControlBrakingRollWithoutShell : &kControlBrakingRollWithShell};
  c->theta_ref = control_braking_axis(x, t, tau, nullptr);
  c->phi_ref = control_braking_axis(y, t, tau, nullptr);

  // The hover loop's corrections are not used during the braking.
  c->hover_phi = 0.0f;
  c->hover_theta = 0.0f;
}
