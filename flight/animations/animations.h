// Flight animations: short preset manoeuvres the client asks for by type and
// duration. The generator runs at the start of every control step and gives
// four offsets that the control laws add to their references: pitch and roll
// (rad), yaw rate (rad/s) and vertical speed (mm/s, positive down).
//
// anim_generate sits in a file of its own (another program links its own
// version); it shares the module's state with the functions that stay
// through anim_state, never through file-static state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// Control steps per second: durations are counted in 5 ms steps.
inline constexpr int32_t kAnimStepsPerSecond = 200;

inline constexpr float kAnimDegreesToRadians = 0.017453292f;
inline constexpr float kAnim30Degrees = 0.5235988f;            // rad
inline constexpr float kAnim20Degrees = 0.3490658f;            // rad
inline constexpr float kAnim200DegreesPerSecond = 3.4906585f;  // rad/s
inline constexpr float kAnim400DegreesPerSecond = 6.981317f;   // rad/s
inline constexpr float kAnimDescentSpeed = -500.0f;            // mm/s, a climb is negative
inline constexpr int32_t kAnimDescentFloor = 250;              // mm of raw echo

enum class anim_kind_t : uint8_t {
  none,       // zero offsets for the duration
  flip,       // a tilt one way then the other, 39 steps, ends by itself
  nose_turn,  // nose tilted while turning one way and back, 50 steps
  spin,       // turns for the duration, optionally descending
  shake,      // the heading swings back and forth
};

enum class anim_axis_t : uint8_t { pitch, roll };

struct anim_profile_t {
  anim_kind_t kind;
  anim_axis_t axis;  // flip: the axis that tilts
  float angle;       // rad: flip's first half (the second is its opposite); nose_turn's pitch
  float yaw_rate;    // rad/s: nose_turn's first half, spin's and shake's rate
  bool descends;     // spin: down to the descent floor
};

// Flip: the tilt changes sides at this phase and the flip ends after the last.
inline constexpr int32_t kAnimFlipSwitchPhase = 20;
inline constexpr int32_t kAnimFlipLastPhase = 39;
// Nose turn: the phase advances by two per step; it turns back at 50, ends
// after 99, and a phase carried in above 199 restarts the turn.
inline constexpr int32_t kAnimTurnPhaseStep = 2;
inline constexpr int32_t kAnimTurnBackPhase = 50;
inline constexpr int32_t kAnimTurnLastPhase = 99;
inline constexpr int32_t kAnimTurnRestartPhase = 199;
// Spin: turns for the duration; a phase carried in ends it at twice that.
inline constexpr int32_t kAnimSpinEndStepsPerSecond = 2 * kAnimStepsPerSecond;
// Shake: a period of 15 steps, the heading swinging back from the 8th.
inline constexpr int32_t kAnimShakeLastPhase = 14;
inline constexpr int32_t kAnimShakeBackPhase = 8;

// The profiles by type; any other type is a none.
inline constexpr std::array<anim_profile_t, 9> kAnimProfiles{{
    {anim_kind_t::flip, anim_axis_t::roll, -kAnim30Degrees, 0.0f, false},
    {anim_kind_t::flip, anim_axis_t::roll, kAnim30Degrees, 0.0f, false},
    {anim_kind_t::flip, anim_axis_t::pitch, -kAnim30Degrees, 0.0f, false},
    {anim_kind_t::flip, anim_axis_t::pitch, kAnim30Degrees, 0.0f, false},
    {anim_kind_t::nose_turn, anim_axis_t::pitch, kAnim20Degrees, kAnim200DegreesPerSecond, false},
    {anim_kind_t::nose_turn, anim_axis_t::pitch, kAnim20Degrees, -kAnim200DegreesPerSecond, false},
    {anim_kind_t::spin, anim_axis_t::pitch, 0.0f, kAnim400DegreesPerSecond, false},
    {anim_kind_t::spin, anim_axis_t::pitch, 0.0f, kAnim400DegreesPerSecond, true},
    {anim_kind_t::shake, anim_axis_t::pitch, 0.0f, kAnim200DegreesPerSecond, false},
}};

inline constexpr anim_profile_t kAnimNoProfile{anim_kind_t::none, anim_axis_t::pitch, 0.0f, 0.0f,
                                               false};

constexpr const anim_profile_t& anim_profile(int32_t type) {
  if (type < 0 || type >= static_cast<int32_t>(kAnimProfiles.size())) {
    return kAnimNoProfile;
  }
  return kAnimProfiles[static_cast<size_t>(type)];
}

// A client's duration (s) times a step rate, in 64 bits and saturated to
// 32: any 32-bit duration gives a limit that a 32-bit count can reach
// without overflowing, and a negative one a limit already passed.
constexpr int32_t anim_step_limit(int32_t duration, int32_t steps_per_second) {
  const int64_t steps = static_cast<int64_t>(duration) * steps_per_second;
  if (steps > INT32_MAX) {
    return INT32_MAX;
  }
  if (steps < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(steps);
}

// The generator's state. Type and duration are written by the AT command
// thread and read by the Acquisition thread at its next step; the rest is the
// Acquisition thread's alone.
struct anim_state_t {
  std::atomic<int32_t> type;
  std::atomic<int32_t> duration;  // s
  int32_t steps;                  // steps since the start, N
  int32_t phase;                  // P
  float angle0;                   // pitch offset, rad
  float angle1;                   // roll offset, rad
  float yaw_rate;                 // rad/s
  float vz;                       // mm/s
  int32_t descent_latch;          // type 7: the floor was reached
};
extern anim_state_t anim_state;

// Stores both; the step count and the phase carry on from a running one.
void anim_start(int32_t type, int32_t duration);
int32_t anim_get_type();
int32_t anim_get_duration();
float anim_get_angle0();    // pitch offset, rad
float anim_get_angle1();    // roll offset, rad
float anim_get_yaw_rate();  // rad/s
float anim_get_vz();        // mm/s
// One generator step.
void anim_generate();
// Angle a (degrees) for c steps, then b for c more, in rad; then 0 and the
// animation's counts and duration are cleared.
float anim_ramp_angle(float a, float b, int32_t c);
