// control_is_commanded: whether the pilot commands a tilt.
#include "flight/control/control.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"

int32_t control_is_commanded(control_context_t* c) {
  int32_t commanded = 0;
  switch (control_load_word(c->input_source)) {
    case kControlSourceRef:
      commanded = (ui_get_tilt_a() != 0 || ui_get_tilt_b() != 0) ? 1 : 0;
      break;
    case kControlSourcePcmd:
      commanded = control_pcmd_load().flag != 0 ? 1 : 0;
      break;
    default:
      return 0;
  }
  // Stale inputs of a silent client command nothing.
  if (kelvane_state_test(STATE_COM_WATCHDOG) != 0) {
    return 0;
  }
  return commanded;
}
