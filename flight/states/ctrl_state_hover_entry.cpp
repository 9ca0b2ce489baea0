// Forced state 7: braking into hover.
#include "flight/control/control.h"
#include "flight/motors/motors.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Flight without the shell settles the duration whatever the speed. Otherwise one of the first two
// velocity components reaching 5000 mm/s is enough for the long braking.
float braking_duration() {
  if (config_record.flight_without_shell != 0) {
    return kCtrlBrakingWithoutShell;
  }
  const float* velocity = kelvane_get_velocity();
  return velocity[0] >= kCtrlBrakingFastSpeed || velocity[1] >= kCtrlBrakingFastSpeed
             ? kCtrlBrakingFast
             : kCtrlBrakingNormal;
}

}  // namespace

int32_t ctrl_state_hover_entry(void* context) {
  control_context_t* c = static_cast<control_context_t*>(context);
  // Chosen again on each step, so the limit can fall from 2.2 s to 1.5 s as the aircraft slows
  // below 5000 mm/s.
  const float duration = braking_duration();
  control_braking_duration = duration;
  control_euler_reference(c, 0);
  control_hover_trajectory(c);
  c->braking_time += kControlStepSeconds;
  control_check_altitude_max(c);
  if (kelvane_state_test(STATE_ALTITUDE_OK) != 0) {
    control_altitude_reference(c, c->above_ceiling == 1 ? 1 : 4);
    control_attitude_loop(c);
    control_altitude_integrator(c, 0);
    control_vz_loop(c, 3);
  } else {
    control_altitude_reference(c, 7);
    control_attitude_loop(c);
    control_altitude_integrator(c, 0);
    control_vz_loop(c, 2);
  }
  control_rate_loop(c);
  control_motor_mixing(c);
  motors_send_pwm(c->motor_pwm);

  int32_t result = kCtrlStateHoverEntry;
  if (control_is_commanded(c) != 0) {
    // The flying handler left hovering as the underlying state, so a pilot command must replace it
    // here before the 0 ends the forcing.
    ctrl_fsm.state = kCtrlStateFlying;
    c->braking_time = 0.0f;
    result = 0;
  } else if (c->braking_time >= duration) {
    // Braking has run its time: hovering starts from level references, and the cleared timer gives
    // the next braking its full duration.
    c->theta_ref = 0.0f;
    c->phi_ref = 0.0f;
    c->braking_time = 0.0f;
    result = 0;
  }
  navdata_set_ctrl_state(kCtrlStateHoverEntry, 0);
  return result;
}
