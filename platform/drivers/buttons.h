// The board's buttons: the "Button Monitor" thread reads the evdev input
// device and runs the timing rules of button_timing on its key events.
#pragma once

#include <cstdint>

#include "platform/drivers/button_timing.h"

inline constexpr int32_t kPalButtonMonitorPriority = 4;

// Starts the monitor on the first call and registers "/dev/input/event0"
// while no device is registered. 0, or an errno value when the monitor
// cannot be set up.
int pal_button_init();
// 0, or 22 when the key's device is not registered or is full. Callbacks run
// on the monitor thread with the button lock held: they must not call these.
int pal_button_register(int32_t key_code, pal_button_callback_t callback, int32_t type,
                        void* user_data);
int pal_button_unregister(int32_t key_code);
int pal_button_reset(int32_t key_code);
int pal_button_set_timing(int32_t key_code, int32_t which, uint32_t ms);
