// The control laws' shared records: the context of the control state machine,
// which every law reads and writes, the eleven loop gains with their built-in
// sets, the pilot's steering set-points and the few words that the laws share
// with the flight states and the estimators.
//
// Units: angles in rad, rates in rad/s, vertical speeds in mm/s (the
// estimated one positive downwards), altitudes in mm, thrust in PWM units
// (0..255). One control step is 5 ms.
//
// Written by the "Acquisition" thread only, except the set-points, the input
// source, the received flag and the gains, which the AT command thread writes
// as whole aligned words and the laws read at their next step without a lock.
#pragma once

#include <array>
#include <cstdint>

#include "platform/os/state_machine.h"

inline constexpr float kControlStepSeconds = 0.005f;
inline constexpr int32_t kControlMotorCount = 4;

// State of an order-2 filter of the control laws (most recent entry first).
struct control_filter_t {
  float output_history[2];
  float input_history[2];
};

// `input_source` values.
inline constexpr int32_t kControlSourceRef = 0;   // the AT*REF axes
inline constexpr int32_t kControlSourcePcmd = 1;  // the AT*PCMD steering values

struct control_context_t {
  const float* angles;  // theta (pitch), phi (roll), psi (yaw): the published angles
  const float* rates;   // p, q, r: the published gyro rates
  float trim_theta;
  float trim_phi;
  float trim_third;  // carried, not used
  float theta_ref;
  float phi_ref;
  float psi_ref;
  float p_ref;
  float q_ref;
  float r_ref;
  control_filter_t tilt_a_filter;  // AT*REF pitch input
  control_filter_t tilt_b_filter;  // AT*REF roll input
  control_filter_t yaw_filter;     // AT*REF yaw input
  int32_t input_source;            // kControlSourceRef or kControlSourcePcmd
  int32_t pcmd_received;           // 1 after an AT*PCMD, 0 after the command watchdog
  // The motor test program's RC-style input is in force; no law of the
  // flight program reads or writes it.
  int32_t rc_active;
  float mix_a;  // rate-loop outputs
  float mix_b;
  float mix_c;
  float int_phi;  // attitude-loop integrators
  float int_theta;
  float int_p;  // rate-loop integrators
  float int_q;
  control_filter_t vz_filter;  // vertical-speed reference
  int32_t alt_ref;             // mm
  int32_t alt_err;             // mm
  float vz_ref;
  float int_vz;
  control_filter_t gaz_filter;  // manual thrust input
  float thrust_cmd;             // direct vertical command
  float vz_out;                 // vertical-speed loop output
  float thrust;                 // base thrust
  float hover_thrust;           // learnt hover thrust (feed-forward)
  float int_alt;
  int32_t takeoff_phase;
  int32_t mix_saturation;  // +1 upper, -1 lower, 0 none
  int32_t motor_pwm[kControlMotorCount];
  float hover_theta;  // hover-loop corrections
  float hover_phi;
  float hover_int_theta;
  float hover_int_phi;
  control_filter_t hover_target_filter;
  control_filter_t hover_aux_filter;
  float braking_time;  // s since the hover-entry braking began
  int32_t above_ceiling;
  int32_t near_ceiling;
  int32_t hover_thrust_adapt;  // 1 lets the next step adapt hover_thrust
  // 1 once the release build's hover entry has chosen its braking duration;
  // cleared with the other fields by control_reset.
  int32_t braking_chosen;
  int32_t spinup_pause;  // spin-up ticks held at the motors' floor
};

// Zero at load; bound as the context of the control state machine.
extern control_context_t control_context;

// The eleven loop gains, in this order.
struct control_gains_t {
  float pq_kp;
  float r_kp;
  float r_ki;
  float ea_kp;
  float ea_ki;
  float alt_kp;
  float alt_ki;
  float vz_kp;
  float vz_ki;
  float hov_kp;
  float hov_ki;
};
inline constexpr int32_t kControlGainCount = 11;

extern control_gains_t control_gains;

// Gains travel as integers: value / 1024, the two hover gains value / 32768.
using control_gain_words_t = std::array<int32_t, kControlGainCount>;
inline constexpr float kControlGainScale = 1024.0f;
inline constexpr float kControlHoverGainScale = 32768.0f;

// The two built-in gain sets, chosen by CONTROL:flight_without_shell.
struct control_gain_sets_t {
  control_gain_words_t with_shell;
  control_gain_words_t without_shell;
};
extern const control_gain_sets_t kControlBuiltinGains;
// The sets that control_reset and control_default_gains load: the flight
// program's own unless a program installs others (NULL brings them back).
// Called before the control state machine first runs.
void control_set_builtin_gains(const control_gain_sets_t* sets);
const control_gain_sets_t* control_builtin_gains();

// The constants of the altitude reference that differ between builds. The
// flight program's are kControlAltitudeConstants; a program installs its own
// before the control state machine first runs (NULL brings the flight
// program's back).
struct control_altitude_constants_t {
  float pilot_descent_gain;        // pilot mode: a descent is g × control_vz_max × this
  int32_t thrust_cut_echoes;       // thrust-cut cycle: echoes of the cut
  float thrust_cut_landing_level;  // thrust-cut cycle while landing, PWM units
  float pcmd_descent_divisor;  // manual thrust: a PCMD descent × 255 / (this × control_vz_max)
  float pcmd_descent_gain;     // a PCMD descent reference × this before its filter
};
inline constexpr control_altitude_constants_t kControlAltitudeConstants{1.0f, 24, 120.0f, 4.0f,
                                                                        1.0f};
void control_set_altitude_constants(const control_altitude_constants_t* constants);
const control_altitude_constants_t* control_altitude_constants();

// The last accepted AT*PCMD: the flag and the roll and pitch float bit
// patterns as stored (finite, within kControlPcmdMagnitudeMax), and the two
// references derived from yaw and gaz.
struct control_pcmd_t {
  int32_t flag;    // 1 at load
  uint32_t roll;   // float bits
  uint32_t pitch;  // float bits
  float yaw_rate;  // rad/s
  float vz;        // mm/s
};
extern control_pcmd_t control_pcmd;

// The steering values of a well-formed client stay far below this; anything
// larger is clamped so that every scaled value stays finite and inside int32.
inline constexpr float kControlPcmdMagnitudeMax = 1000.0f;

// The hover-entry braking duration, s: chosen by the hover-entry state, read
// by the braking trajectory. 1.5 at load.
extern float control_braking_duration;

// 1 while the altitude reference runs a descent or a thrust cut (set by each
// new echo); the ultrasound altitude reads it. 0 at load.
extern int32_t control_altitude_reference_flag;

// The control state machine the laws run under: some laws branch on its
// state and forced state. Bound by whoever binds the machine; until then the
// laws see state 0 and no forcing.
void control_bind_machine(const state_machine_t* machine);
int32_t control_machine_state();
int32_t control_machine_forced();

// States of the control state machine that the laws test.
inline constexpr int32_t kCtrlStateEmergency = 0;
inline constexpr int32_t kCtrlStateInit = 1;
inline constexpr int32_t kCtrlStateLanded = 2;
inline constexpr int32_t kCtrlStateFlying = 3;
inline constexpr int32_t kCtrlStateHovering = 4;
inline constexpr int32_t kCtrlStatePwm = 5;
inline constexpr int32_t kCtrlStateTakeoff = 6;
inline constexpr int32_t kCtrlStateHoverEntry = 7;
inline constexpr int32_t kCtrlStateLanding = 8;
