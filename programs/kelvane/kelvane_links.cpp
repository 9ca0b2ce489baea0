/*
 * Wires the flight modules together through constant tables of function pointers.
 * kelvane_install_links hands the address of each table to the module that calls through it. Small
 * adapters cover the places where a table needs a function but the program has only a variable, or
 * a function whose result is to be ignored.
 */
#include "programs/kelvane/kelvane_links.h"

#include "flight/acquisition/acquisition.h"
#include "flight/control/control.h"
#include "flight/control/control_context.h"
#include "flight/estimation/estimation.h"
#include "flight/main/battery/battery.h"
#include "flight/main/bringup/bringup.h"
#include "flight/main/bringup/cutout.h"
#include "flight/main/control_port/pairing.h"
#include "flight/main/emergency.h"
#include "flight/main/leds/leds.h"
#include "flight/main/startup/kelvane_hooks.h"
#include "flight/main/startup/start_info.h"
#include "flight/navdata_server/navdata_server.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/app_hooks.h"

namespace {

// The loop resets the pilot's input without looking at a result.
void reset_input(int32_t force) {
  ui_reset_input(force);
}

// Returns the address of the global machine, not a copy, so the caller sees later changes.
const state_machine_t* control_machine() {
  return &ctrl_fsm;
}
// Reads the variable on each call, so a table built at compile time still yields the current
// value.
int32_t altitude_reference_flag() {
  return control_altitude_reference_flag;
}

// Entries are matched by position, so their order must follow the members of acq_links_t.
constexpr acq_links_t kAcquisitionLinks{
    est_fsm_bind, est_get_attitude, ctrl_fsm_bind,     control_forget_pcmd,
    ui_get_lock,  reset_input,      kelvane_loop_hook, kelvane_print_start_info};

constexpr emergency_links_t kEmergencyLinks{ctrl_set_state, ctrl_get_state, motors_rearm};

constexpr est_links_t kEstimationLinks{vbat_update, ui_get_bit2, ui_get_velocity_mode,
                                       control_machine, altitude_reference_flag,
                                       // Fed by the vision stage once it runs.
                                       nullptr};

constexpr bringup_links_t kBringupLinks{app_unpair_button};

constexpr battery_links_t kBatteryLinks{app_hook_error};

constexpr ctrl_states_links_t kFlightStateLinks{leds_request, kelvane_gpio64_high, motors_rearm};

}  // namespace

// The tables have static storage, so the pointers handed over stay valid for the whole run.
void kelvane_install_links() {
  acquisition_set_links(&kAcquisitionLinks);
  emergency_set_links(&kEmergencyLinks);
  est_set_links(&kEstimationLinks);
  ctrl_states_set_links(&kFlightStateLinks);
  battery_set_links(&kBatteryLinks);
  bringup_set_links(&kBringupLinks);
  navdata_thread_set_loop_hook(kelvane_loop_hook);
}
