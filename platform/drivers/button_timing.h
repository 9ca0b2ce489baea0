// The buttons' timing rules, apart from the thread and the device that feed
// them: one pass over a device's buttons with the key event of the pass and
// the current time, turning presses, holds and releases into callbacks.
#pragma once

#include <cstdint>

// Events passed to callbacks.
inline constexpr int32_t kPalButtonPressed = 1;
inline constexpr int32_t kPalButtonReleasedLong = 2;   // after a long press
inline constexpr int32_t kPalButtonReleasedShort = 6;  // before the long-press delay
inline constexpr int32_t kPalButtonLongPress = 8;
inline constexpr int32_t kPalButtonRepeat = 16;
inline constexpr int32_t kPalButtonRemoved = 32;  // unregistered while pressed

enum pal_button_state_t : int32_t {
  kPalButtonStateReleased = 0,
  kPalButtonStatePressed = 1,
  kPalButtonStateLong = 2,
  kPalButtonStateUnseen = 3,
};

inline constexpr int kPalButtonMax = 31;
inline constexpr uint32_t kPalButtonDefaultLongPressMs = 2000;
// The key code's top byte names the input device, the rest the Linux key.
inline constexpr uint32_t kPalButtonKeyMask = 0x00FFFFFF;
inline constexpr int kPalButtonDeviceShift = 24;

using pal_button_callback_t = int (*)(int32_t key_code, int32_t event, void* user_data);

struct pal_button_t {
  int32_t state;     // pal_button_state_t
  int32_t key_code;  // device index << 24 | Linux key code
  int32_t polarity;  // key value meaning released: 0 active high, 1 active low
  pal_button_callback_t callback;
  uint64_t deadline_ms;  // next long-press or repeat time
  uint32_t long_press_ms;
  uint32_t repeat_ms;  // 0: no repeat
  uint32_t reserved;
  void* user_data;
};

struct pal_button_device_t {
  uint32_t device_bit;  // 1 << device index
  int32_t count;        // buttons in use
  int fd;
  pal_button_t buttons[kPalButtonMax];
};

// The key event a pass works on: an EV_KEY code and value.
struct pal_button_key_event_t {
  uint16_t code;
  int32_t value;
};

// Registration types: 1 is an active-high button, anything else active low.
inline constexpr int32_t kPalButtonActiveHigh = 1;

// One pass over the device's buttons at now_ms. `event` is the key event of
// this pass, or nullptr. Returns true when a button still waits for a
// deadline; earliest_ms is lowered to it.
bool process_driver_buttons(pal_button_device_t* device, const pal_button_key_event_t* event,
                            uint64_t now_ms, uint64_t* earliest_ms);

// Table operations, without locking. Each returns 0 or an errno value.
int pal_button_table_add(pal_button_device_t* device, int32_t key_code,
                         pal_button_callback_t callback, int32_t type, void* user_data);
int pal_button_table_remove(pal_button_device_t* device, int32_t key_code);
int pal_button_table_reset(pal_button_device_t* device, int32_t key_code);
// which 0: long-press delay, 1: repeat period; anything else gives 38.
int pal_button_table_set_timing(pal_button_device_t* device, int32_t key_code, int32_t which,
                                uint32_t ms);
