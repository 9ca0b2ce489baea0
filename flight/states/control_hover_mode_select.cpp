// The hovering state's rows for a lost link.
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"

int32_t control_hover_mode_select(control_context_t* context, int32_t* minor,
                                  int32_t* altitude_reference_mode, int32_t* vz_mode) {
  if (kelvane_state_test(STATE_COM_WATCHDOG) == 0) {
    return 0;
  }
  if (kelvane_state_test(STATE_ALTITUDE_OK) != 0) {
    *minor = kCtrlHoverMinorLinkLostAltitude;
    *altitude_reference_mode = context->above_ceiling != 0 ? 1 : 3;
    *vz_mode = 3;
    return 1;
  }
  // Without the echo the aircraft holds its climb; every so often the count
  // wraps and one step of slow thrust decrease follows.
  const int32_t previous = ctrl_states.hovering_minor;
  if (previous != kCtrlHoverMinorLinkLost && previous != kCtrlHoverMinorLinkLostLong) {
    ctrl_states.com_loss_count = 0;
  }
  ctrl_states.com_loss_count += 1;
  if (ctrl_states.com_loss_count > ctrl_states_params()->com_loss_limit) {
    ctrl_states.com_loss_count = 0;
    *minor = kCtrlHoverMinorLinkLostLong;
    *altitude_reference_mode = 6;
  } else {
    *minor = kCtrlHoverMinorLinkLost;
    *altitude_reference_mode = 5;
  }
  *vz_mode = 2;
  return 1;
}
