// State 0: motors stopped until the pilot acknowledges with the emergency bit.
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"

// Zero commands go out before any check, so the motors are stopped on every return path.
int32_t ctrl_state_emergency(void* context) {
  control_context_t* c = static_cast<control_context_t*>(context);
  ctrl_stop_motors(c);
  navdata_set_ctrl_state(kCtrlStateEmergency, 0);
  if (ctrl_state_entered()) {
    ctrl_states.emergency_count = 0;
    ctrl_states_request_led(ctrl_states_params()->emergency_led);
    // Force also clears a set start bit; left set, it could make the landed state take off as soon
    // as it is reached.
    ui_reset_input(1);
    kelvane_state_set(STATE_FLYING, 0);
  }
  if (kelvane_state_test(STATE_SENSOR_READY) == 0) {
    return kCtrlStateEmergency;
  }
  // Counts 0 to 200 return here, so 201 steps with the sensor ready pass before the emergency bit
  // is read.
  if (ctrl_states.emergency_count <= kCtrlEmergencyHoldSteps) {
    ctrl_states.emergency_count += 1;
    return kCtrlStateEmergency;
  }
  if (ui_get_emergency() != 0) {
    // Any flag left raised would send the landed state straight back here.
    emergency_clear(emergency_get_flags());
    ctrl_states.emergency_count = 0;
    kelvane_state_set(STATE_EMERGENCY_HELD, 0);
    return kCtrlStateLanded;
  }
  kelvane_state_set(STATE_EMERGENCY_HELD, 1);
  return kCtrlStateEmergency;
}
