// State 2: on the ground, motors stopped, waiting for the start input.
#include "flight/control/control.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/app_hooks.h"

int32_t ctrl_state_landed(void* context) {
  control_context_t* c = static_cast<control_context_t*>(context);
  const bool entered = ctrl_state_entered();
  control_reset(c, 0);
  ctrl_stop_motors(c);
  if (entered) {
    ctrl_states_request_led(kCtrlLedLanded);
  }
  // The references follow the inputs, so a take-off starts from them.
  control_euler_reference(c, 1);
  navdata_set_ctrl_state(kCtrlStateLanded, 0);
  // Tested before the start input, so a raised flag or an unready sensor keeps a take-off from
  // beginning.
  if (emergency_get_flags() != 0 || kelvane_state_test(STATE_SENSOR_READY) == 0) {
    return kCtrlStateEmergency;
  }
  if (entered) {
    kelvane_state_set(STATE_FLYING | STATE_ANGLES_OUT | STATE_CUTOUT | STATE_USER_EMERGENCY, 0);
  }
  // Start is read as a level, not an edge: a bit still set on arrival begins a take-off at once.
  if (ui_get_start() != 0 && kelvane_state_test(STATE_VBAT_LOW) == 0) {
    kelvane_state_set(STATE_FLYING, 1);
    ctrl_states_request_led(kCtrlLedTakeoff);
    app_hook_takeoff(0);
    // A landing cut short leaves its count behind; 0 gives the next one its LED request and its
    // full time before the fallback.
    ctrl_states.landing_count = 0;
    // Take-off runs first as the forced state, and hovering lies beneath it for when the forcing
    // ends.
    ctrl_fsm.forced = kCtrlStateTakeoff;
    return kCtrlStateHovering;
  }
  return kCtrlStateLanded;
}
