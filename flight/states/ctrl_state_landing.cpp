// Forced state 8: descent to touchdown.
#include "flight/animations/animations.h"
#include "flight/control/control.h"
#include "flight/estimation/ultrasound.h"
#include "flight/motors/motors.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/app_hooks.h"

namespace {

// Stops the motors before the bookkeeping. The input reset runs without force, so the start bit
// stays as the pilot left it, and the cleared count and flag let the next landing begin afresh.
void touch_down(control_context_t* c) {
  ctrl_stop_motors(c);
  ui_reset_input(0);
  anim_start(anim_get_type(), 0);
  // Trims and hover thrust learnt under the discrete axes are worth keeping.
  if (c->input_source == kControlSourceRef) {
    const float trims[kTrimsAngles] = {c->trim_theta, c->trim_phi, c->trim_third};
    kelvane_set_trims(trims, c->hover_thrust);
  }
  app_hook_with_callback(kCtrlAppHookCode, app_noop_callback);
  ctrl_states.landing_count = 0;
  ctrl_states.touchdown = 0;
}

}  // namespace

int32_t ctrl_state_landing(void* context) {
  control_context_t* c = static_cast<control_context_t*>(context);
  us_deaf_supervision();
  if (ctrl_states.landing_count == 0) {
    ctrl_states_request_led(kCtrlLedLanding);
  }
  control_check_altitude_max(c);
  const bool echo = kelvane_state_test(STATE_ALTITUDE_OK) != 0;
  if (echo) {
    ctrl_states.landing_altitude = static_cast<float>(kelvane_get_altitude_ctrl());
  }
  ctrl_states.landing_count += 1;
  // Counts 1 to 5999 follow the echo; from step 6000, about 30 s in, the fallback descent runs
  // even if an echo is present.
  if (ctrl_states.landing_count > kCtrlLandingFallbackSteps) {
    ctrl_states.landing_phase = 2;
    navdata_set_ctrl_state(kCtrlStateLanding, 2);
    control_step(c, 1, 6, 0, 2);
  } else if (!echo) {
    // The thrust-cut cycle until the echo comes back.
    ctrl_states.landing_phase = 1;
    navdata_set_ctrl_state(kCtrlStateLanding, 1);
    control_step(c, 1, 5, 0, 2);
    // Leaving here skips the touchdown test while the echo is lost.
    return kCtrlStateLanding;
  } else {
    ctrl_states.landing_phase = 0;
    navdata_set_ctrl_state(kCtrlStateLanding, 0);
    control_step(c, control_is_commanded(c) != 0 ? 1 : 0, 1, 0, 3);
  }
  const float altitude = ctrl_states.landing_altitude;
  // An altitude of 0, the value before any echo was seen, does not count as low. With the 250 mm
  // limit, 180 goes on to the test and 260 keeps descending. In the fallback phase this may be a
  // remembered altitude.
  if (altitude > 0.0f && altitude <= ctrl_states_params()->touchdown_altitude_max) {
    control_detect_touchdown(&ctrl_states.touchdown);
    // Either sign is enough: a thrust of 75 with a vz_out of -20 sums to 55, within the limit of
    // 60, and ends the landing without the detector's flag.
    if (c->thrust + c->vz_out <= kCtrlTouchdownThrust || ctrl_states.touchdown == 1) {
      touch_down(c);
      return 0;
    }
  }
  return kCtrlStateLanding;
}
