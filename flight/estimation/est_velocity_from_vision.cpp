// Its own unit: the motor test program links its own version in its place.
#include "flight/estimation/estimation.h"
#include "flight/estimation/velocity.h"
#include "flight/state/kelvane_state.h"
#include "platform/maths/filters.h"

// Estimates the horizontal velocity with one observer per axis: the camera speed less the previous
// estimate drives a PI filter, the acceleration is added, and an integrator gives the new
// velocity. The integrator's output history is therefore both feedback and state. Without usable
// vision the camera speed is 0, which pulls the estimate towards rest.
int32_t est_velocity_from_vision(float ax, float ay, float* velocity) {
  est_velocity_state_t& s = est_velocity_state;
  const velocity_estimate_t* vision = kelvane_get_vision_record();
  float camera[2] = {vision != nullptr ? vision->published_speed[0] : 0.0f,
                     vision != nullptr ? vision->published_speed[1] : 0.0f};
  if (est_ui_velocity_mode() > 1) {
    if (vision != nullptr && vision->valid != 0) {
      s.outdoor_invalid = 0;
      kelvane_state_set(STATE_CAMERA_VELOCITY, 1);
    } else {
      // A short dropout keeps STATE_CAMERA_VELOCITY as it was; it is cleared once the counter has
      // reached the limit. The camera speed is zeroed from the first invalid step.
      if (s.outdoor_invalid < kOutdoorInvalidSteps) {
        s.outdoor_invalid += 1;
      } else {
        s.outdoor_invalid = kOutdoorInvalidSteps;
        kelvane_state_set(STATE_CAMERA_VELOCITY, 0);
      }
      camera[0] = 0.0f;
      camera[1] = 0.0f;
    }
  }
  // Without an echo the camera's scale is unknown.
  if (kelvane_state_test(STATE_US_DEAF) != 0) {
    kelvane_state_set(STATE_CAMERA_VELOCITY, 0);
  }
  const float acc[2] = {ax, ay};
  for (int axis = 0; axis < 2; ++axis) {
    const float u =
        iir_filter_step(1, kObserverPiB, kObserverPiA, camera[axis] - s.integrator_out[axis][0],
                        s.pi_in[axis], s.pi_out[axis]);
    velocity[axis] = iir_filter_step(1, kObserverIntegratorB, kObserverIntegratorA, u + acc[axis],
                                     s.integrator_in[axis], s.integrator_out[axis]);
  }
  return 0;
}
