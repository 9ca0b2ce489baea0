#include "programs/kelvane/app_hooks.h"

app_word_pair_t app_noop_callback(int32_t first, int32_t second) {
  return {first, second};
}

void app_hook_with_callback(int32_t /*code*/, app_callback_t /*callback*/) {}

void app_hook_takeoff(int32_t /*value*/) {}

void app_hook_error(int32_t /*value*/) {}

int app_hook_started() {
  return 0;
}
