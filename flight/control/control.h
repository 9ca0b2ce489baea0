// The control laws: pure functions over the control context, run once per
// 5 ms step by the flight states on the "Acquisition" thread (the set-point
// and gain sinks run on the AT command thread). None of them allocates.
//
// Laws that another program links in its own version sit in files of their
// own, named after the function, and keep no file-static state that the
// remaining functions share: control_reset, control_is_commanded,
// control_euler_reference, control_attitude_loop, control_rate_loop,
// control_motor_mixing, control_altitude_reference,
// control_altitude_integrator, control_vz_loop, control_hover_loop,
// control_hover_trajectory. Their state lives in named records (below), and
// the pieces those versions can reuse sit in control.cpp, control_vz.cpp and
// control_braking.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "flight/control/control_context.h"
#include "flight/state/vision_results.h"

// --- Set-points and gains (AT command thread) ---

// The AT*PCMD sink, after the handler's sequence check: flag, then roll,
// pitch, gaz and yaw as float bit patterns. A command with a float that is
// not finite is dropped (-1, nothing changes); the others are clamped to
// +-kControlPcmdMagnitudeMax, stored, and 0 is returned. Stores select the
// PCMD input source and mark the command received.
int32_t control_set_pcmd(int32_t flag, int32_t roll, int32_t pitch, int32_t gaz, int32_t yaw);
// AT*GAIN: eleven integers in the gain order; logged.
void control_set_gains_at(const int32_t* gains);
// Loads and logs the built-in set of the shell flag (non-zero: without shell)
// from the sets installed with control_set_builtin_gains.
void control_default_gains(int32_t without_shell);
void control_set_pcmd_source(int32_t source);
void control_set_pcmd_received(int32_t received);
// The short command watchdog: the steering set-points are forgotten and the
// AT*REF axes become the input again.
void control_forget_pcmd();

// --- References ---

// Full = 1 once at init, 0 every landed step. The first call, and a landed
// step that sees CONTROL:flight_without_shell change, load the built-in gains.
void control_reset(control_context_t* context, int32_t full);
// 1 when the pilot commands a tilt, else 0 (always 0 under the watchdog).
int32_t control_is_commanded(control_context_t* context);
// Yaw-rate, yaw, pitch and roll references. Mode 0 hover, 1 piloted, any
// other clears the hover corrections and the trims.
void control_euler_reference(control_context_t* context, int32_t mode);
// The PCMD tilt mapping of the stored roll and pitch into out[0] and out[1];
// out[2] := third.
void control_pcmd_angles(float* out, int32_t unused_a, int32_t unused_b, float third);
void control_reset_filters(control_context_t* context);

// --- Attitude, rate and yaw loops and mixing ---

// One chain of laws and the cycle's PWM frame.
void control_step(control_context_t* context, int32_t euler_mode, int32_t altitude_reference_mode,
                  int32_t altitude_integrator_mode, int32_t vz_mode);
void control_attitude_loop(control_context_t* context);
void control_rate_loop(control_context_t* context);
void control_motor_mixing(control_context_t* context);

// The motor commands' floor and the range the mixer's upper limits move in.
inline constexpr float kControlMotorFloor = 70.0f;
inline constexpr uint32_t kControlMotorLimitMin = 200;
inline constexpr uint32_t kControlMotorLimitMax = 255;

// --- Altitude and vertical speed ---

// Mode 0 climb to take-off height, 1 descend, 2 hold the present climb,
// 3 hold altitude, 4 pilot vertical speed, 5 thrust-cut cycle, 6 slow thrust
// decrease, 7 and above manual thrust.
void control_altitude_reference(control_context_t* context, int32_t mode);
void control_altitude_integrator(control_context_t* context, int32_t mode);
// Mode 0 spin-up, 3 closed loop on vertical speed, others direct command.
void control_vz_loop(control_context_t* context, int32_t mode);
void control_check_altitude_max(control_context_t* context);
// Sets *flag to 1 on a touchdown jolt; clears it when it was set.
void control_detect_touchdown(int32_t* flag);

// Pieces of the vertical-speed loop: one ramp step of the spin-up (it also
// rearms the adaptation), the closed loop's command u, and one adaptation
// step of hover_thrust towards u + hover_thrust (in the band 135..170).
void control_vz_spinup(control_context_t* context);
float control_vz_closed_loop(control_context_t* context);
void control_vz_adapt_hover_thrust(control_context_t* context, float u);
// The pilot commands a vertical speed (PCMD gaz, or the AT*REF vertical input).
bool control_pilot_vertical_active(control_context_t* context);

// The tilt factor cos(theta) cos(phi) is kept at this or more, so that the
// vertical terms stay bounded.
inline constexpr float kControlTiltFactorMin = 0.5f;

// --- Hover ---

void control_hover_loop(control_context_t* context);
// Plans the braking at braking_time 0 and evaluates it; the caller advances
// braking_time by one step after each call.
void control_hover_trajectory(control_context_t* context);

// Pieces of the braking trajectory. The drag model of the body, 1/s, and
// gravity, m/s².
inline constexpr float kControlGravity = 9.81f;
inline constexpr float kControlBrakingDragX = 0.6f;
inline constexpr float kControlBrakingDragY = 0.8f;
// The reference of an axis is (g2 + w1 g1 + w0 g0) / n of the profile's
// acceleration terms g0..g2; the weights depend on the hull and the axis.
struct control_braking_weights_t {
  float w1;
  float w0;
  float n;
};
inline constexpr control_braking_weights_t kControlBrakingPitchWithShell{4.3f, 58.98f, 60.86f};
inline constexpr control_braking_weights_t kControlBrakingPitchWithoutShell{7.98f, 100.0f, 84.0f};
inline constexpr control_braking_weights_t kControlBrakingRollWithShell{4.3f, 58.98f, 65.86f};
inline constexpr control_braking_weights_t kControlBrakingRollWithoutShell{13.56f, 127.7f, 102.2f};
struct control_braking_axis_t {
  float v0;  // planned initial velocity, m/s
  float v;   // present body velocity, m/s
  float a;   // cubic coefficients
  float b;
  float drag;     // 1/s
  float gravity;  // -g for pitch, +g for roll
  const control_braking_weights_t* weights;
};
struct control_braking_terms_t {
  float g0;
  float g1;
  float g2;
};
// The plan from the present body velocities (mm/s, one beyond 10 m/s is
// taken as 5 m/s) and attitude, for a braking of duration s.
void control_braking_plan_start(const control_context_t* context, float duration);
// The body velocity of axis 0 (x) or 1 (y), m/s.
float control_braking_body_velocity(int32_t axis);
// The angle reference of one axis at time t with tau = duration - t left; 0
// when the axis starts still, has stopped or reversed, or the time is up.
// terms (may be NULL) receives g0..g2 (zeros when the reference is 0).
float control_braking_axis(const control_braking_axis_t& axis, float t, float tau,
                           control_braking_terms_t* terms);

// --- Pieces shared by the laws (and by every program's versions of them) ---

// Words that the AT command thread writes and the laws read, whole.
inline int32_t control_load_word(int32_t& word) {
  return std::atomic_ref(word).load(std::memory_order_relaxed);
}
inline void control_store_word(int32_t& word, int32_t value) {
  std::atomic_ref(word).store(value, std::memory_order_relaxed);
}
// The gains and the set-points as one step sees them.
control_gains_t control_gains_load();
control_pcmd_t control_pcmd_load();
// Stores a set of gain words (value / 1024, the hover gains / 32768) and logs
// them with the gain line.
void control_store_gain_words(const control_gain_words_t& words);

// The order-2 low-pass of the pilot's discrete inputs, unit gain at rest
// (about 1.2 Hz at 200 Hz).
inline constexpr float kControlInputFilterB[3] = {0.015466291f, 0.015466291f, 0.0f};
inline constexpr float kControlInputFilterA[3] = {1.0f, -0.969067395f, 0.0f};
// The vertical-speed reference's low-pass, order 2.
inline constexpr float kControlVzFilterB[3] = {0.0036173365f, -0.0043573165f, 0.0016999119f};
inline constexpr float kControlVzFilterA[3] = {1.0f, -1.94405985f, 0.94501942f};
float control_filter_step(control_filter_t* filter, const float* b, const float* a, float x);
float control_input_filter(control_filter_t* filter, float x);
void control_filter_clear(control_filter_t* filter);
// Both histories := value, so that the filter starts at rest there.
void control_filter_fill(control_filter_t* filter, float value);

// value limited to [-bound, bound].
inline float control_limit(float value, float bound) {
  if (value > bound) {
    return bound;
  }
  if (value < -bound) {
    return -bound;
  }
  return value;
}

// A float truncated toward zero and saturated to int32; NaN gives 0.
int32_t control_truncate(float value);

// The PCMD tilt mapping of one steering value: sign kept, magnitude
// CONTROL:euler_angle_max at or beyond CONTROL:control_iphone_tilt, linear
// below.
float control_pcmd_tilt(float value);
float control_pcmd_roll(const control_pcmd_t& pcmd);
float control_pcmd_pitch(const control_pcmd_t& pcmd);

// cos(theta_ref + hover_theta) * cos(phi_ref + hover_theta), kept at
// kControlTiltFactorMin or more.
float control_tilt_factor(const control_context_t* context);

// The climb rate, mm/s (the estimated vertical speed is positive down).
float control_climb_rate();
// The first coloured tag seen, when CONTROL:autonomous_flight is on; NULL
// otherwise.
const color_tag_result_t* control_followed_tag();

// --- The laws' own state, one record per law; each lives in the law's file
// and persists across flights. The values at load are the `...AtLoad`
// constants. ---

struct control_reset_state_t {
  int32_t shell_mode;  // CONTROL:flight_without_shell of the gains last loaded
  int32_t first_call;
};
inline constexpr control_reset_state_t kControlResetStateAtLoad{1, 1};
extern control_reset_state_t control_reset_state;

struct control_euler_state_t {
  int32_t previous_mode;
};
inline constexpr control_euler_state_t kControlEulerStateAtLoad{0};
extern control_euler_state_t control_euler_state;

// Per-motor upper limits, PWM units: they follow the motors' measured
// speeds, so that a motor that cannot keep up is not asked for more.
struct control_mixer_state_t {
  uint32_t limit[kControlMotorCount];
};
inline constexpr control_mixer_state_t kControlMixerStateAtLoad{{255, 255, 255, 255}};
extern control_mixer_state_t control_mixer_state;

struct control_altitude_reference_state_t {
  float vc;             // vertical command, mm/s (a climb is positive)
  int32_t echo_count;   // echoes into the thrust-cut cycle
  int32_t press_count;  // echoes with the manual vertical input held
  int32_t last_input;   // the manual vertical input of the last echo
  int32_t decrease_countdown;
  int32_t decrease_first;  // 1 until the slow decrease has started
};
inline constexpr control_altitude_reference_state_t kControlAltitudeReferenceStateAtLoad{
    0.0f, 0, 0, 0, 0, 1};
extern control_altitude_reference_state_t control_altitude_reference_state;

struct control_altitude_integrator_state_t {
  int32_t last_mode;
};
inline constexpr control_altitude_integrator_state_t kControlAltitudeIntegratorStateAtLoad{0};
extern control_altitude_integrator_state_t control_altitude_integrator_state;

// The spin-up ramp and the hover-thrust adaptation.
struct control_vz_state_t {
  int32_t spinup_countdown;  // steps to the next ramp tick
  int32_t holdoff;           // steps before the adaptation may start
  float k;                   // adaptation time constant, s
  int32_t adapt_count;       // adaptation steps inside the band
  float tracked_thrust;      // PWM units
};
inline constexpr control_vz_state_t kControlVzStateAtLoad{0, 300, 0.5f, 0, 0.0f};
extern control_vz_state_t control_vz_state;

struct control_touchdown_state_t {
  int32_t init;  // 1: load the filter from the present value first
  float input_history[1];
  float output_history[1];
  int32_t window;  // blanking steps left
  int32_t armed;
};
inline constexpr control_touchdown_state_t kControlTouchdownStateAtLoad{1, {0.0f}, {0.0f}, 0, 0};
extern control_touchdown_state_t control_touchdown_state;

// The braking plan, written at the first step of each braking: initial
// body velocities (m/s), attitude, and the cubic coefficients per axis.
struct control_braking_plan_t {
  float vx;
  float vy;
  float theta0;
  float phi0;
  float ax;
  float bx;
  float ay;
  float by;
};
extern control_braking_plan_t control_braking_plan;
