// The control laws that every program shares: the set-point and gain sinks,
// the control step, the ceiling and touchdown tests, and the small pieces the
// laws have in common.
#include "flight/control/control.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "flight/animations/animations.h"
#include "flight/motors/motors.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "platform/maths/filters.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Pilot set-points and gains are stored word by word with relaxed atomics, and the laws take them
// back through control_gains_load and control_pcmd_load. Each word arrives whole, with no promise
// that a set comes from a single command. control_step then chains the laws over one shared
// context and sends the motor frame. The ceiling and touchdown tests are separate calls that leave
// their results in flags.
constexpr int32_t kFilterOrder = 2;

// The touchdown detector: a first-order high-pass of the vertical
// acceleration (mg); a spike above the arm level blanks the test for a
// while (the rebound of the spring-like landing gear), then a swing below
// the detection level is the touchdown.
constexpr float kTouchdownFilterB[2] = {0.5619f, -0.5583f};
// A steady input passes with a gain of about (0.5619 - 0.5583) / (1 - 0.1202) = 0.004, so a
// constant 1000 mg of gravity leaves only some 4 mg, far from both levels.
constexpr float kTouchdownFilterA[2] = {1.0f, -0.1202f};
constexpr float kTouchdownArmLevel = 60.0f;      // mg
constexpr float kTouchdownDetectLevel = -60.0f;  // mg
// Counted in calls of the detector: 200 ms when it runs on each 5 ms step.
constexpr int32_t kTouchdownBlankingSteps = 40;

// The ceiling band starts at this share of CONTROL:altitude_max.
constexpr double kCeilingBand = 0.95;

template <typename T>
T load_relaxed(T& value) {
  return std::atomic_ref(value).load(std::memory_order_relaxed);
}

template <typename T>
void store_relaxed(T& field, T value) {
  std::atomic_ref(field).store(value, std::memory_order_relaxed);
}

float pcmd_float(int32_t bits) {
  return std::bit_cast<float>(static_cast<uint32_t>(bits));
}

}  // namespace

// --- Shared pieces ---

control_gains_t control_gains_load() {
  control_gains_t& g = control_gains;
  // The values are matched to the fields by position, so this list must follow the declaration
  // order of control_gains_t.
  return {load_relaxed(g.pq_kp),  load_relaxed(g.r_kp),  load_relaxed(g.r_ki),
          load_relaxed(g.ea_kp),  load_relaxed(g.ea_ki), load_relaxed(g.alt_kp),
          load_relaxed(g.alt_ki), load_relaxed(g.vz_kp), load_relaxed(g.vz_ki),
          load_relaxed(g.hov_kp), load_relaxed(g.hov_ki)};
}

control_pcmd_t control_pcmd_load() {
  control_pcmd_t& p = control_pcmd;
  return {load_relaxed(p.flag), load_relaxed(p.roll), load_relaxed(p.pitch),
          load_relaxed(p.yaw_rate), load_relaxed(p.vz)};
}

void control_store_gain_words(const control_gain_words_t& w) {
  control_gains_t& g = control_gains;
  // A word of 512 becomes 0.5 here, while the same word as a hover gain becomes 512 / 32768 =
  // 0.015625.
  const auto scaled = [&w](size_t i) { return static_cast<float>(w[i]) / kControlGainScale; };
  store_relaxed(g.pq_kp, scaled(0));
  store_relaxed(g.r_kp, scaled(1));
  store_relaxed(g.r_ki, scaled(2));
  store_relaxed(g.ea_kp, scaled(3));
  store_relaxed(g.ea_ki, scaled(4));
  store_relaxed(g.alt_kp, scaled(5));
  store_relaxed(g.alt_ki, scaled(6));
  store_relaxed(g.vz_kp, scaled(7));
  store_relaxed(g.vz_ki, scaled(8));
  store_relaxed(g.hov_kp, static_cast<float>(w[9]) / kControlHoverGainScale);
  store_relaxed(g.hov_ki, static_cast<float>(w[10]) / kControlHoverGainScale);
  syslog_printf(kLogStdout,
                "GAINS AT : pq_kp = %d, r_kp = %d, r_ki = %d, ea_kp = %d, ea_ki = %d, alt_kp = %d, "
                "alt_ki = %d, vz_kp = %d,                               vz_ki = %d, hov_kp = %d, "
                "hov_ki =%d\n",
                w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]);
}

float control_filter_step(control_filter_t* filter, const float* b, const float* a, float x) {
  return iir_filter_step(kFilterOrder, b, a, x, filter->input_history, filter->output_history);
}

float control_input_filter(control_filter_t* filter, float x) {
  return control_filter_step(filter, kControlInputFilterB, kControlInputFilterA, x);
}

void control_filter_clear(control_filter_t* filter) {
  *filter = control_filter_t{};
}

void control_filter_fill(control_filter_t* filter, float value) {
  iir_filter_init(kFilterOrder, filter->input_history, value, filter->output_history, value);
}

int32_t control_truncate(float value) {
  // 2^31 is exactly representable; every float below it truncates into range.
  constexpr float kLimit = 2147483648.0f;
  // Casting a NaN or an out-of-range float to an integer is undefined in C++, so these cases are
  // settled before the cast. For example, -2.7 gives -2 and 3e9 gives 2147483647.
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= kLimit) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= -kLimit) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

float control_pcmd_tilt(float value) {
  const float magnitude = std::fabs(value);
  const float tilt_full = config_record.control_iphone_tilt;
  const float angle_max = config_record.euler_angle_max;
  float m;
  // Zero first: a centred stick stays level even with a tilt setting of 0.
  if (magnitude <= 0.0f) {
    m = 0.0f;
  } else if (magnitude >= tilt_full) {
    m = angle_max;
  } else {
    // With finite values this is reached only when 0 < magnitude < tilt_full, so the divisor
    // cannot be zero. With a full tilt of 0.5 and a maximum angle of 0.2, an input of -0.25 gives
    // 0.1 here and -0.1 once the sign is back.
    m = magnitude / tilt_full * angle_max;
  }
  return std::copysign(m, value);
}

float control_pcmd_roll(const control_pcmd_t& pcmd) {
  return control_pcmd_tilt(std::bit_cast<float>(pcmd.roll));
}

float control_pcmd_pitch(const control_pcmd_t& pcmd) {
  return control_pcmd_tilt(std::bit_cast<float>(pcmd.pitch));
}

float control_tilt_factor(const control_context_t* c) {
  // The pitch hover correction goes into both factors.
  const float factor =
      std::cos(c->theta_ref + c->hover_theta) * std::cos(c->phi_ref + c->hover_theta);
  // A factor near zero would blow the vertical terms up (and flip them past
  // it); below this the thrust gain stops growing.
  return factor >= kControlTiltFactorMin ? factor : kControlTiltFactorMin;
}

float control_climb_rate() {
  return -kelvane_get_velocity()[2];
}

const color_tag_result_t* control_followed_tag() {
  const color_tag_result_t* tags = kelvane_get_detection_record();
  if (tags == nullptr || tags->count == 0 || config_record.autonomous_flight == 0) {
    return nullptr;
  }
  return tags;
}

// --- Set-points and gains ---

int32_t control_set_pcmd(int32_t flag, int32_t roll, int32_t pitch, int32_t gaz, int32_t yaw) {
  // All four values are checked in this local array before the first store, so an infinite yaw
  // alone returns -1 and leaves the source, the flag and the earlier set-points as they were.
  float values[4] = {pcmd_float(roll), pcmd_float(pitch), pcmd_float(gaz), pcmd_float(yaw)};
  for (float& v : values) {
    // A NaN would pass every limit and settle in the integrators.
    if (!std::isfinite(v)) {
      return -1;
    }
    v = std::clamp(v, -kControlPcmdMagnitudeMax, kControlPcmdMagnitudeMax);
  }
  control_set_pcmd_source(kControlSourcePcmd);
  control_pcmd_t& p = control_pcmd;
  store_relaxed(p.flag, flag);
  store_relaxed(p.roll, std::bit_cast<uint32_t>(values[0]));
  store_relaxed(p.pitch, std::bit_cast<uint32_t>(values[1]));
  control_set_pcmd_received(1);
  // Yaw and vertical speed are scaled by the configuration on arrival, so a changed limit counts
  // from the next command on. Roll and pitch are kept as raw float bits and mapped when read, so a
  // changed tilt setting acts on the stored values too.
  store_relaxed(p.yaw_rate, values[3] * config_record.control_yaw);
  store_relaxed(p.vz, values[2] * config_record.control_vz_max);
  return 0;
}

void control_set_gains_at(const int32_t* gains) {
  control_gain_words_t words{};
  // Reads as many integers as control_gain_words_t holds, so the caller's array must be at least
  // that long.
  std::copy_n(gains, words.size(), words.begin());
  control_store_gain_words(words);
}

void control_default_gains(int32_t without_shell) {
  const control_gain_sets_t* sets = control_builtin_gains();
  control_store_gain_words(without_shell != 0 ? sets->without_shell : sets->with_shell);
}

void control_set_pcmd_source(int32_t source) {
  control_store_word(control_context.input_source, source);
}

void control_set_pcmd_received(int32_t received) {
  control_store_word(control_context.pcmd_received, received);
}

// The roll, pitch, yaw and vertical words keep their last values; the cleared mark and flag and
// the changed source are what show that no PCMD command is in force.
void control_forget_pcmd() {
  control_set_pcmd_received(0);
  store_relaxed(control_pcmd.flag, 0);
  control_set_pcmd_source(kControlSourceRef);
}

void control_pcmd_angles(float* out, int32_t /*unused_a*/, int32_t /*unused_b*/, float third) {
  const control_pcmd_t pcmd = control_pcmd_load();
  out[0] = control_pcmd_roll(pcmd);
  out[1] = control_pcmd_pitch(pcmd);
  out[2] = third;
}

void control_reset_filters(control_context_t* c) {
  // The hover integrators take over the references still in force, so these two copies must come
  // before the references are zeroed below; otherwise both would start from 0.
  c->hover_int_theta = c->theta_ref;
  c->hover_int_phi = c->phi_ref;
  control_filter_clear(&c->tilt_a_filter);
  control_filter_clear(&c->tilt_b_filter);
  control_filter_clear(&c->hover_target_filter);
  control_filter_clear(&c->hover_aux_filter);
  c->theta_ref = 0.0f;
  c->phi_ref = 0.0f;
}

// --- The step ---

void control_step(control_context_t* c, int32_t euler_mode, int32_t altitude_reference_mode,
                  int32_t altitude_integrator_mode, int32_t vz_mode) {
  // The laws hand their results on through the context, so the order of the calls matters:
  // references first, then the loops, then the mixing, and last the frame built from them.
  anim_generate();
  control_euler_reference(c, euler_mode);
  control_altitude_reference(c, altitude_reference_mode);
  control_attitude_loop(c);
  control_rate_loop(c);
  control_altitude_integrator(c, altitude_integrator_mode);
  control_vz_loop(c, vz_mode);
  control_motor_mixing(c);
  if (motors_send_pwm(c->motor_pwm) == -1) {
    std::puts("Break Me!");
  }
}

// --- Ceiling and touchdown ---

void control_check_altitude_max(control_context_t* c) {
  // Without a valid altitude both ceiling flags keep their last values.
  if (kelvane_state_test(STATE_ALTITUDE_OK) == 0) {
    return;
  }
  const int32_t altitude = kelvane_get_altitude_ctrl();
  const int32_t ceiling = config_record.altitude_max;
  const double band = kCeilingBand * ceiling;
  // Between the band and the ceiling the flag is left alone, which gives hysteresis. With a
  // maximum of 3000 the band starts at 2850: above_ceiling is set at 3001, still set at 2900 and
  // cleared at 2850, where near_ceiling is still 1.
  if (altitude > ceiling) {
    c->above_ceiling = 1;
  } else if (altitude <= band) {
    c->above_ceiling = 0;
  }
  c->near_ceiling = altitude >= band ? 1 : 0;
}

constinit control_touchdown_state_t control_touchdown_state = kControlTouchdownStateAtLoad;

void control_detect_touchdown(int32_t* flag) {
  control_touchdown_state_t& s = control_touchdown_state;
  const float acc_z = kelvane_get_accs()[2];
  if (s.init != 0) {
    // Loading the present sample as the previous one keeps the filter from seeing a jump from 0:
    // its first output is 0.0036 times the input instead of 0.5619 times.
    s.input_history[0] = acc_z;
    s.output_history[0] = 0.0f;
    s.init = 0;
  }
  const float f = iir_filter_step(1, kTouchdownFilterB, kTouchdownFilterA, acc_z, s.input_history,
                                  s.output_history);
  // A detection lasts until the next call, which clears it without testing again. The filter has
  // already stepped by then, so its history misses no sample.
  if (*flag == 1) {
    *flag = 0;
    return;
  }
  if (f > kTouchdownArmLevel && s.armed == 0) {
    s.armed = 1;
    s.window = kTouchdownBlankingSteps;
  } else if (s.window > 0) {
    // armed stays 1 during the countdown, so a second spike cannot restart the window. After a
    // spike at call 1, calls 2 to 41 count down from 40 to 0, and call 42 disarms and tests again.
    s.window -= 1;
  } else {
    s.armed = 0;
    // A swing below the level also counts when no spike came before it, since the window is then
    // already 0.
    if (f < kTouchdownDetectLevel) {
      *flag = 1;
      // The next call reloads the filter, so the jolt just found leaves no trace in later tests.
      s.init = 1;
    }
  }
}
