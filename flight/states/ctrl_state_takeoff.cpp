// Forced state 6: spin-up, then a climb to the take-off height.
#include "flight/control/control.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"

int32_t ctrl_state_takeoff(void* context) {
  control_context_t* c = static_cast<control_context_t*>(context);
  control_check_altitude_max(c);
  // Reported before the switch, so the step that ends the spin-up still shows phase 0.
  navdata_set_ctrl_state(kCtrlStateTakeoff, static_cast<uint32_t>(c->takeoff_phase));
  int32_t result = kCtrlStateTakeoff;
  switch (c->takeoff_phase) {
    case 0: {
      // The vertical speed is positive downwards.
      const float climb_rate = -kelvane_get_velocity()[2];
      // Spin-up ends once the thrust reaches the learnt hover thrust, or sooner on a real climb: a
      // vertical velocity of -200 is a climb of 200 mm/s, above 190, and counts only with a
      // positive raw echo.
      if (c->hover_thrust <= c->thrust ||
          (climb_rate > kCtrlTakeoffClimbRate && kelvane_get_ultrasound_raw() > 0)) {
        ctrl_states.climb_count = 0;
        c->takeoff_phase = 1;
      }
      // Stays 0 until the first climb step has run, so a landing request in the changeover step
      // still counts as spinning up.
      ctrl_states.climb_started = 0;
      control_step(c, 1, 2, 0, 0);
      break;
    }
    case 1: {
      const int32_t commanded = control_is_commanded(c);
      ctrl_states.climb_count += 1;
      // The count is raised first, so the 301st climb step is the last unless a vertical input
      // ends the climb earlier.
      if (ctrl_states.climb_count > kCtrlClimbStepsMax || ui_get_gaz_input() != 0) {
        ctrl_states_request_led(kCtrlLedClimbEnd);
        result = 0;
      }
      ctrl_states.climb_started = 1;
      control_step(c, commanded != 0 ? 1 : 0, 0, 1, 3);
      break;
    }
    default:
      control_step(c, 1, 2, 0, 0);
      break;
  }
  // Tested after the control step and ahead of the result, so a landing request wins even when the
  // climb has just finished.
  if (ctrl_landing_requested()) {
    ctrl_fsm.state = kCtrlStateLanded;
    c->takeoff_phase = 0;
    // Still spinning up: the landed state stops the motors; climbing: land.
    return ctrl_states.climb_started == 0 ? 0 : kCtrlStateLanding;
  }
  if (result == 0) {
    // The phase outlives the call in the context; without this the next take-off would skip its
    // spin-up.
    c->takeoff_phase = 0;
  }
  return result;
}
