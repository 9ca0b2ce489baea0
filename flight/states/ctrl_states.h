// The flight states: the control state machine ctrl_fsm, stepped once per
// control cycle by the Acquisition thread while estimation runs. Each handler
// runs the control laws with the modes its state needs, reports its state to
// the navdata as a major and a minor code, and returns the next state.
// Take-off (6), hover entry (7) and landing (8) run as forced states on top
// of the state the calling handler returns.
//
// Handlers that another program links in its own version sit in files of
// their own, named after the function: ctrl_state_emergency,
// ctrl_state_landed, ctrl_state_takeoff, ctrl_state_hovering,
// control_hover_mode_select, ctrl_state_hover_entry, ctrl_state_landing.
// They share the module's state through ctrl_states, never through
// file-static state, and the constants in which the programs differ are data
// that the program installs (ctrl_states_set_params).
#pragma once

#include <cstdint>

#include "flight/control/control_context.h"
#include "platform/os/state_machine.h"

// Initial state 1; the state word of the machine is its `state` field.
extern state_machine_t ctrl_fsm;

// Binds ctrl_fsm to the control context, whose angle and rate pointers become
// the published angles and gyro rates, lets the control laws see the machine,
// and returns it. The Acquisition thread calls it once before the first step.
state_machine_t* ctrl_fsm_bind(float* euler_angles, float* gyros);

// The current state := s and the forcing ended; then the application hook.
// Emergencies, the motor cut-out and AT*PWM call it, from any thread.
void ctrl_set_state(int32_t state);
int32_t ctrl_get_state();

// The handlers, by state; each takes the control context.
int32_t ctrl_state_emergency(void* context);
int32_t ctrl_state_init(void* context);
int32_t ctrl_state_landed(void* context);
int32_t ctrl_state_flying(void* context);
int32_t ctrl_state_hovering(void* context);
int32_t ctrl_state_pwm(void* context);
int32_t ctrl_state_takeoff(void* context);
int32_t ctrl_state_hover_entry(void* context);
int32_t ctrl_state_landing(void* context);

// Direct motor commands of AT*PWM: empty hooks, 0.
int32_t control_pwm_direct(int32_t m0, int32_t m1, int32_t m2, int32_t m3);
int32_t control_pwm_direct_end();

// The communication-loss rows of the hovering state: while STATE_COM_WATCHDOG
// is set, the minor code and the altitude-reference and vertical-speed modes
// go to the out-parameters, the loss counter advances, and 1 is returned;
// otherwise 0 and nothing changes.
int32_t control_hover_mode_select(control_context_t* context, int32_t* minor,
                                  int32_t* altitude_reference_mode, int32_t* vz_mode);
// Flips the hover print flag and prints it.
void control_toggle_hover_print();

// LED animations the states request (row, frequency in Hz, seconds; 0
// seconds plays the row's own repeats).
struct ctrl_led_request_t {
  int32_t animation;
  float frequency;
  int32_t seconds;
};
inline constexpr ctrl_led_request_t kCtrlLedLanded{8, 10.0f, 0};
inline constexpr ctrl_led_request_t kCtrlLedTakeoff{1, 2.0f, 0};
inline constexpr ctrl_led_request_t kCtrlLedClimbEnd{6, 0.5f, 0};
inline constexpr ctrl_led_request_t kCtrlLedLanding{1, 2.0f, 0};
// The states' animations show the aircraft's condition: they go to the
// background mailbox, so a client's or the pairing's animation plays over
// them and the condition resumes after.
inline constexpr int32_t kCtrlLedMailbox = 0;

// The constants in which the programs' versions of the states differ.
struct ctrl_states_params_t {
  ctrl_led_request_t emergency_led;  // on entering the emergency state
  int32_t com_loss_limit;            // hovering steps without a link before minor 10
  float touchdown_altitude_max;      // mm: a landing looks for touchdown at or below
};
// The flight program's own.
inline constexpr ctrl_states_params_t kCtrlStatesParams{
    .emergency_led = {7, 10.0f, 0},
    .com_loss_limit = 899999,
    .touchdown_altitude_max = 250.0f,
};
// NULL brings the flight program's back. Called before the machine first runs.
void ctrl_states_set_params(const ctrl_states_params_t* params);
const ctrl_states_params_t* ctrl_states_params();

// What the states drive that the program links in: the LED animations, the
// flight-mode line (GPIO 64) and the motor controllers' re-arm. Until a
// program installs its own, the states request no animation and touch no
// line.
struct ctrl_states_links_t {
  int32_t (*leds_request)(int32_t animation, float frequency, int32_t seconds, int32_t mailbox);
  int32_t (*gpio64_high)();
  int32_t (*motors_rearm)();
};
// NULL brings the defaults back. Called before the machine first runs.
void ctrl_states_set_links(const ctrl_states_links_t* links);
const ctrl_states_links_t* ctrl_states_links();
void ctrl_states_request_led(const ctrl_led_request_t& request);

// The states' own counters and memories, 0 at load.
struct ctrl_states_t {
  int32_t emergency_count;  // steps in the emergency state
  int32_t climb_count;      // take-off climb steps
  int32_t climb_started;    // the take-off has left its spin-up
  int32_t landing_count;    // landing steps
  int32_t landing_phase;    // 0 on the echo, 1 echo lost, 2 fallback descent
  float landing_altitude;   // mm: the last control altitude seen with the echo
  int32_t touchdown;        // the touchdown detector's flag
  int32_t flying_minor;     // last minor code of the flying state
  int32_t hovering_minor;   // last minor code of the hovering state
  int32_t com_loss_count;   // hovering steps without a link and without the echo
  int32_t hover_print;      // control_toggle_hover_print's flag
};
extern ctrl_states_t ctrl_states;

// Take-off: the spin-up ends early on a climb faster than this (mm/s) seen
// with an echo; the climb lasts at most this many steps (1.5 s).
inline constexpr float kCtrlTakeoffClimbRate = 190.0f;
inline constexpr int32_t kCtrlClimbStepsMax = 300;
// The emergency state holds at least this many steps before it looks at the
// pilot's emergency bit again.
inline constexpr int32_t kCtrlEmergencyHoldSteps = 200;
// Landing: the fallback descent after 30 s, and the summed thrust at or
// below which the motors are taken to have stopped lifting.
inline constexpr int32_t kCtrlLandingFallbackSteps = 5999;
inline constexpr float kCtrlTouchdownThrust = 60.0f;
// Hover entry: braking durations (s), and the levelled speed (mm/s) from
// which the long one is taken.
inline constexpr float kCtrlBrakingWithoutShell = 0.7f;
inline constexpr float kCtrlBrakingFast = 2.2f;
inline constexpr float kCtrlBrakingNormal = 1.5f;
inline constexpr float kCtrlBrakingFastSpeed = 5000.0f;
// The application hook code of a state change and of a touchdown.
inline constexpr int32_t kCtrlAppHookCode = 30;

// Minor codes of the hovering state's communication-loss rows.
inline constexpr int32_t kCtrlHoverMinorLinkLost = 9;
inline constexpr int32_t kCtrlHoverMinorLinkLostLong = 10;
inline constexpr int32_t kCtrlHoverMinorLinkLostAltitude = 11;

// Shared by the handlers.
// The first step in the machine's current state.
bool ctrl_state_entered();
// Motor commands 0, sent.
void ctrl_stop_motors(control_context_t* context);
// The pilot released the start input, or the battery emergency is raised.
bool ctrl_landing_requested();
