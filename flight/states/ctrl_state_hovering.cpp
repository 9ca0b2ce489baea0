// State 4: holding position under the hover loop.
#include "flight/control/control.h"
#include "flight/estimation/ultrasound.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/config/config_table.h"

namespace {

struct hover_row_t {
  int32_t minor;
  int32_t altitude_reference_mode;
  int32_t vz_mode;
};

// With the link: on the echo the altitude is held (above the ceiling it
// descends); without it the pilot's thrust is manual (near the ceiling the
// present climb is held). A yaw input changes only the minor code.
hover_row_t linked_row(const control_context_t* c, bool yaw) {
  if (kelvane_state_test(STATE_ALTITUDE_OK) != 0) {
    if (c->above_ceiling != 0) {
      return {yaw ? 5 : 4, 1, 3};
    }
    return {yaw ? 1 : 0, 4, 3};
  }
  if (c->near_ceiling != 0) {
    return {yaw ? 3 : 7, 5, 2};
  }
  return {yaw ? 2 : 6, 7, 2};
}

}  // namespace

int32_t ctrl_state_hovering(void* context) {
  control_context_t* c = static_cast<control_context_t*>(context);
  us_deaf_supervision();
  control_check_altitude_max(c);
  if (ctrl_state_entered()) {
    ctrl_states_links()->gpio64_high();
  }
  hover_row_t row{};
  if (control_hover_mode_select(c, &row.minor, &row.altitude_reference_mode, &row.vz_mode) == 0) {
    row = linked_row(c, ui_get_yaw_input() != 0);
    // Still, on the echo, with the link: the hover thrust may learn.
    if (row.minor == 0) {
      c->hover_thrust_adapt = 1;
    }
  }
  if (kelvane_state_test(STATE_ALTITUDE_OK) != 0) {
    ctrl_states.com_loss_count = 0;
  }
  control_step(c, 0, row.altitude_reference_mode, 0, row.vz_mode);
  navdata_set_ctrl_state(kCtrlStateHovering, static_cast<uint32_t>(row.minor));
  ctrl_states.hovering_minor = row.minor;

  // A forced landing goes back to the landed state whatever else holds:
  // returning to the flying state under it would leave the motors idling
  // on the ground after the touchdown.
  if (ctrl_landing_requested()) {
    ctrl_fsm.forced = kCtrlStateLanding;
    return kCtrlStateLanded;
  }
  if (control_is_commanded(c) != 0) {
    return kCtrlStateFlying;
  }
  if (kelvane_state_test(STATE_CAMERA_VELOCITY) == 0 &&
      kelvane_state_test(STATE_COM_WATCHDOG) == 0) {
    return kCtrlStateFlying;
  }
  if (config_record.manual_trim != 0) {
    return kCtrlStateFlying;
  }
  return kCtrlStateHovering;
}
