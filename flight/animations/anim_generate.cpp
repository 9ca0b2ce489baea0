// The animation generator, one control step at a time.
#include <cstdint>

#include "flight/animations/animations.h"
#include "flight/state/kelvane_state.h"

namespace {

// The step that ends an animation by itself: the next generator step then
// clears everything, the duration being 0.
void end_animation(anim_state_t& s, int32_t phase) {
  // The phase left here is where a following animation starts counting, unless the generator's
  // clearing step comes first.
  s.phase = phase;
  s.duration.store(0, std::memory_order_relaxed);
  s.steps = 0;
}

// From phase 0, steps 1 to 19 give the profile's angle, 20 to 39 its opposite, and step 40 gives 0
// and ends the flip. A phase carried in above 38 ends it at once.
void step_flip(anim_state_t& s, const anim_profile_t& profile) {
  const int32_t phase = s.phase + 1;
  s.phase = phase;
  float angle = 0.0f;
  if (phase < kAnimFlipSwitchPhase) {
    angle = profile.angle;
  } else if (phase <= kAnimFlipLastPhase) {
    angle = -profile.angle;
  }
  if (profile.axis == anim_axis_t::roll) {
    s.angle1 = angle;
  } else {
    s.angle0 = angle;
  }
  if (phase > kAnimFlipLastPhase) {
    end_animation(s, 0);
  }
}

// The angle is tested on phase + 1 and the rate on phase + 2. From phase 0, steps 1 to 24 turn one
// way and 25 to 49 turn back; step 50 reaches phase 100, which ends the turn with the nose still
// tilted and the rate 0.
void step_nose_turn(anim_state_t& s, const anim_profile_t& profile) {
  // A phase carried in from a long spin may lie near the top of its range.
  const int64_t half_step = static_cast<int64_t>(s.phase) + 1;
  s.angle0 = half_step <= kAnimTurnLastPhase ? profile.angle : 0.0f;
  const int64_t phase = static_cast<int64_t>(s.phase) + kAnimTurnPhaseStep;
  s.phase = phase > INT32_MAX ? INT32_MAX : static_cast<int32_t>(phase);
  s.yaw_rate = phase < kAnimTurnBackPhase ? profile.yaw_rate : -profile.yaw_rate;
  if (phase > kAnimTurnLastPhase) {
    end_animation(s, 0);
    s.yaw_rate = 0.0f;
  }
  // Only a phase carried in from another animation gets this high.
  if (half_step > kAnimTurnRestartPhase) {
    end_animation(s, 1);
    s.yaw_rate = profile.yaw_rate;
  }
}

// With a duration of 2 s the rate holds while the phase is below 400, and the end comes at phase
// 800. The generator's own count normally clears the spin first, after 400 steps.
void step_spin(anim_state_t& s, const anim_profile_t& profile, int32_t duration) {
  const int32_t phase = s.phase + 1;
  s.phase = phase;
  s.yaw_rate = phase < anim_step_limit(duration, kAnimStepsPerSecond) ? profile.yaw_rate : 0.0f;
  if (phase >= anim_step_limit(duration, kAnimSpinEndStepsPerSecond)) {
    end_animation(s, 0);
    s.yaw_rate = 0.0f;
  }
  if (profile.descends) {
    // Once the echo is 250 or less the latch holds vz at 0, even if the echo rises again; only the
    // generator's clearing step releases it.
    if (kelvane_get_ultrasound_raw() > kAnimDescentFloor && s.descent_latch == 0) {
      s.vz = kAnimDescentSpeed;
    } else {
      s.descent_latch = 1;
      s.vz = 0.0f;
    }
  }
}

// Phases 1 to 7 turn one way and 8 to 15 the other, then the phase returns to 1. Nothing here ends
// the shake; the generator's step count does.
void step_shake(anim_state_t& s, const anim_profile_t& profile) {
  if (s.phase > kAnimShakeLastPhase) {
    s.phase = 1;
    s.yaw_rate = profile.yaw_rate;
    return;
  }
  s.phase += 1;
  s.yaw_rate = s.phase >= kAnimShakeBackPhase ? -profile.yaw_rate : profile.yaw_rate;
}

}  // namespace

void anim_generate() {
  anim_state_t& s = anim_state;
  // Read once, so the limit here and those in step_spin agree even if the AT command thread stores
  // a new duration meanwhile.
  const int32_t duration = s.duration.load(std::memory_order_relaxed);
  // A duration of 1 s allows 200 steps and the 201st call clears. Zero or a negative duration
  // clears at once.
  if (s.steps >= anim_step_limit(duration, kAnimStepsPerSecond)) {
    s.angle0 = 0.0f;
    s.angle1 = 0.0f;
    s.yaw_rate = 0.0f;
    s.vz = 0.0f;
    s.descent_latch = 0;
    s.duration.store(0, std::memory_order_relaxed);
    s.steps = 0;
    s.phase = 0;
    return;
  }
  s.steps += 1;
  // Zeroed first, so each kind sets only the offsets it uses.
  s.angle0 = 0.0f;
  s.angle1 = 0.0f;
  s.yaw_rate = 0.0f;
  s.vz = 0.0f;
  const anim_profile_t& profile = anim_profile(s.type.load(std::memory_order_relaxed));
  switch (profile.kind) {
    case anim_kind_t::flip:
      step_flip(s, profile);
      break;
    case anim_kind_t::nose_turn:
      step_nose_turn(s, profile);
      break;
    case anim_kind_t::spin:
      step_spin(s, profile, duration);
      break;
    case anim_kind_t::shake:
      step_shake(s, profile);
      break;
    case anim_kind_t::none:
      break;
  }
}
