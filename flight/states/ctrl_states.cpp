/*
 * Holds the flight state machine, the counters its handlers share and the helpers they call,
 * together with the init, flying and direct-PWM handlers. Init loads the stored trims and hands
 * over to landed; flying runs the control step first and only then chooses between landing,
 * staying and braking into hover. Handlers move the machine by their return value and by setting
 * ctrl_fsm.forced, which puts a transitional state on top of the returned one. Links and
 * parameters are reached through pointers that fall back to built-in defaults, so handlers use
 * them without a null check. Binding must come before the first step, as the machine starts with
 * no context.
 */
#include "flight/states/ctrl_states.h"

#include <atomic>
#include <cstdio>

#include "flight/control/control.h"
#include "flight/estimation/ultrasound.h"
#include "flight/main/emergency.h"
#include "flight/motors/motors.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/app_hooks.h"
#include "programs/kelvane/config/config_table.h"

namespace {

int32_t no_leds_request(int32_t /*animation*/, float /*frequency*/, int32_t /*seconds*/,
                        int32_t /*mailbox*/) {
  return 0;
}
int32_t no_gpio64_high() {
  return 0;
}
int32_t no_motors_rearm() {
  return 0;
}

constexpr ctrl_states_links_t kNoLinks{no_leds_request, no_gpio64_high, no_motors_rearm};

constinit const ctrl_states_links_t* g_links = &kNoLinks;
constinit const ctrl_states_params_t* g_params = &kCtrlStatesParams;

control_context_t* as_context(void* context) {
  return static_cast<control_context_t*>(context);
}

}  // namespace

// The position in the table is the state number, so the order must match the kCtrlState constants:
// landing, number 8, comes last.
constinit state_machine_t ctrl_fsm{
    .state = kCtrlStateInit,
    .previous = 0,
    .last_different = 0,
    .forced = 0,
    .context = nullptr,
    .init = nullptr,
    .handlers = {ctrl_state_emergency, ctrl_state_init, ctrl_state_landed, ctrl_state_flying,
                 ctrl_state_hovering, ctrl_state_pwm, ctrl_state_takeoff, ctrl_state_hover_entry,
                 ctrl_state_landing},
};

constinit ctrl_states_t ctrl_states{};

// The angle and rate pointers are stored, not copied from, so both arrays must outlive the
// machine.
state_machine_t* ctrl_fsm_bind(float* euler_angles, float* gyros) {
  control_context.angles = euler_angles;
  control_context.rates = gyros;
  state_machine_init(&ctrl_fsm, &control_context);
  control_bind_machine(&ctrl_fsm);
  return &ctrl_fsm;
}

void ctrl_set_state(int32_t state) {
  // Written from the emergency, cut-out and AT threads while the Acquisition
  // thread steps the machine: whole words.
  std::atomic_ref(ctrl_fsm.state).store(state, std::memory_order_relaxed);
  // A forced take-off, braking or landing would otherwise go on running over the new state.
  std::atomic_ref(ctrl_fsm.forced).store(0, std::memory_order_relaxed);
  app_hook_with_callback(kCtrlAppHookCode, app_noop_callback);
}

int32_t ctrl_get_state() {
  return std::atomic_ref(ctrl_fsm.state).load(std::memory_order_relaxed);
}

void ctrl_states_set_params(const ctrl_states_params_t* params) {
  // Only the pointer is kept, so the caller's structure must stay alive while the states run; the
  // links below follow the same rule.
  g_params = params != nullptr ? params : &kCtrlStatesParams;
}

const ctrl_states_params_t* ctrl_states_params() {
  return g_params;
}

void ctrl_states_set_links(const ctrl_states_links_t* links) {
  g_links = links != nullptr ? links : &kNoLinks;
}

const ctrl_states_links_t* ctrl_states_links() {
  return g_links;
}

void ctrl_states_request_led(const ctrl_led_request_t& request) {
  g_links->leds_request(request.animation, request.frequency, request.seconds, kCtrlLedMailbox);
}

bool ctrl_state_entered() {
  // Forced states are not compared here, which is why the landing handler recognises its first
  // step by a count of 0 instead.
  return ctrl_fsm.state != ctrl_fsm.previous;
}

void ctrl_stop_motors(control_context_t* context) {
  for (int32_t& command : context->motor_pwm) {
    command = 0;
  }
  motors_send_pwm(context->motor_pwm);
}

// A start bit of 0 is enough, so a forced input reset also asks for a landing; the battery
// emergency does so even while start is held.
bool ctrl_landing_requested() {
  return ui_get_start() == 0 || emergency_test(kEmergencyBattery) != 0;
}

int32_t ctrl_state_init(void* context) {
  control_context_t* c = as_context(context);
  navdata_set_ctrl_state(kCtrlStateInit, 0);
  control_reset(c, 1);
  for (int32_t& command : c->motor_pwm) {
    command = 0;
  }
  control_pwm_direct(c->motor_pwm[0], c->motor_pwm[1], c->motor_pwm[2], c->motor_pwm[3]);
  control_pwm_direct_end();
  float trims[kTrimsAngles] = {};
  float gaz = 0.0f;
  // The same three trims and hover thrust that a touchdown stores; the arrays start at 0 in case
  // nothing is written to them.
  kelvane_get_trims(trims, &gaz);
  c->trim_theta = trims[0];
  c->trim_phi = trims[1];
  c->trim_third = trims[2];
  c->hover_thrust = gaz;
  g_links->motors_rearm();
  return kCtrlStateLanded;
}

int32_t ctrl_state_flying(void* context) {
  control_context_t* c = as_context(context);
  us_deaf_supervision();
  control_check_altitude_max(c);
  if (ctrl_state_entered()) {
    g_links->gpio64_high();
  }
  // Minor code: 0 holding altitude, 3 above the ceiling; without the echo
  // 1 on manual thrust, 2 near the ceiling.
  int32_t minor = 0;
  if (kelvane_state_test(STATE_ALTITUDE_OK) != 0) {
    minor = c->above_ceiling == 1 ? 3 : 0;
  } else {
    minor = c->near_ceiling == 1 ? 2 : 1;
  }
  // Signals a change of minor code within the state as well as the entry handled above.
  if (minor != ctrl_states.flying_minor) {
    g_links->gpio64_high();
  }
  ctrl_states.flying_minor = minor;
  struct modes_t {
    int32_t altitude_reference;
    int32_t vz;
  };
  // Indexed by the minor code: with the echo and above the ceiling, minor 3 picks altitude mode 1
  // and vertical-speed mode 3.
  constexpr modes_t kModes[] = {{4, 3}, {7, 2}, {5, 2}, {1, 3}};
  control_step(c, 1, kModes[minor].altitude_reference, 0, kModes[minor].vz);
  navdata_set_ctrl_state(kCtrlStateFlying, static_cast<uint32_t>(minor));

  // First among the exits, so a landing request wins over a lost link or a pilot command. Landed
  // lies beneath the forced landing and takes over after touchdown.
  if (ctrl_landing_requested()) {
    ctrl_fsm.forced = kCtrlStateLanding;
    return kCtrlStateLanded;
  }
  // Without the camera's ground speed there is nothing to hover on.
  if (kelvane_state_test(STATE_CAMERA_VELOCITY) == 0) {
    ctrl_fsm.forced = 0;
    return kCtrlStateFlying;
  }
  const bool link_lost = kelvane_state_test(STATE_COM_WATCHDOG) != 0;
  // Manual trim keeps the aircraft in this state only while the link is up; once it is lost,
  // hovering takes precedence.
  if (config_record.manual_trim != 0 && !link_lost) {
    ctrl_fsm.forced = 0;
    return kCtrlStateFlying;
  }
  // Taken before the command test, so stale inputs from a lost link cannot hold the aircraft in
  // flight.
  if (link_lost) {
    ctrl_fsm.forced = kCtrlStateHoverEntry;
    return kCtrlStateHovering;
  }
  if (control_is_commanded(c) != 0) {
    return kCtrlStateFlying;
  }
  // With no command left, braking runs first and hovering follows when it ends.
  ctrl_fsm.forced = kCtrlStateHoverEntry;
  return kCtrlStateHovering;
}

// Returns its own number, so the state is left only by an outside write such as ctrl_set_state.
int32_t ctrl_state_pwm(void* /*context*/) {
  control_pwm_direct_end();
  navdata_set_ctrl_state(kCtrlStatePwm, 0);
  return kCtrlStatePwm;
}

int32_t control_pwm_direct(int32_t /*m0*/, int32_t /*m1*/, int32_t /*m2*/, int32_t /*m3*/) {
  return 0;
}

int32_t control_pwm_direct_end() {
  return 0;
}

void control_toggle_hover_print() {
  // Any non-zero flag turns to 0, so the value stays 0 or 1.
  ctrl_states.hover_print = ctrl_states.hover_print == 0 ? 1 : 0;
  std::printf("hover %d\n", ctrl_states.hover_print);
}
