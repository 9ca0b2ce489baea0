#include "programs/kelvane/app_hooks.h"

#include "flight/state/kelvane_state.h"

app_word_pair_t app_noop_callback(int32_t first, int32_t second) {
  return {first, second};
}

void app_hook_with_callback(int32_t /*code*/, app_callback_t /*callback*/) {}

void app_hook_takeoff(int32_t /*value*/) {}

void app_hook_error(int32_t /*value*/) {}

int app_hook_started() {
  return 0;
}

velocity_estimate_t* app_bind_velocity_estimate(velocity_estimate_t* estimate) {
  // Stored before the Acquisition thread is released, which orders it.
  kelvane_state_record.vision_record = estimate;
  return estimate;
}
