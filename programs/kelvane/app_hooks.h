// Fixed points where other modules call into the flight program; most of them
// do nothing in this program.
#pragma once

#include <cstdint>

#include "flight/state/vision_results.h"

struct app_word_pair_t {
  int32_t first;
  int32_t second;
};
using app_callback_t = app_word_pair_t (*)(int32_t first, int32_t second);

app_word_pair_t app_noop_callback(int32_t first, int32_t second);
void app_hook_with_callback(int32_t code, app_callback_t callback);
void app_hook_takeoff(int32_t value);
void app_hook_error(int32_t value);
int app_hook_started();
// Points the state record at the velocity estimate the navdata and the
// estimation read; returns its argument.
velocity_estimate_t* app_bind_velocity_estimate(velocity_estimate_t* estimate);
