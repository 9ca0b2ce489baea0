/*
 * Holds the one anim_state record shared by requests and the generator. anim_start stores a
 * request for the next anim_generate call to pick up, and the getters return the offsets that call
 * left.
 */
#include "flight/animations/animations.h"

constinit anim_state_t anim_state{};

void anim_start(int32_t type, int32_t duration) {
  anim_state.type.store(type, std::memory_order_relaxed);
  anim_state.duration.store(duration, std::memory_order_relaxed);
}

int32_t anim_get_type() {
  return anim_state.type.load(std::memory_order_relaxed);
}

int32_t anim_get_duration() {
  return anim_state.duration.load(std::memory_order_relaxed);
}

float anim_get_angle0() {
  return anim_state.angle0;
}

float anim_get_angle1() {
  return anim_state.angle1;
}

float anim_get_yaw_rate() {
  return anim_state.yaw_rate;
}

float anim_get_vz() {
  return anim_state.vz;
}

float anim_ramp_angle(float a, float b, int32_t c) {
  anim_state.phase += 1;
  const int64_t phase = anim_state.phase;
  // With c = 10, phases 1 to 9 give a, 10 to 19 give b, and 20 clears the counts. The product is
  // in 64 bits so a large c cannot overflow.
  if (phase < 2 * static_cast<int64_t>(c)) {
    return (phase < c ? a : b) * kAnimDegreesToRadians;
  }
  anim_state.phase = 0;
  anim_state.duration.store(0, std::memory_order_relaxed);
  anim_state.steps = 0;
  return 0.0f;
}
