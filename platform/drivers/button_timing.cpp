/*
 * Moves a device's buttons through their states and calls their callbacks on the changes. A pass
 * hands its key event to the buttons whose code matches and checks the deadline of the others,
 * then reports the nearest deadline still awaited, so that the caller knows how long it may sleep.
 * The table functions add, remove, reset and retime entries of the same array. Nothing here locks,
 * so passes and table calls on one device must not overlap.
 */
#include "platform/drivers/button_timing.h"

#include <cerrno>

#include "platform/os/sup_thread.h"

namespace {

constexpr int kNotSupported = 38;

void notify(const pal_button_t& button, int32_t event) {
  if (button.callback != nullptr) {
    button.callback(button.key_code, event, button.user_data);
  }
}

bool is_held(const pal_button_t& button) {
  return button.state == kPalButtonStatePressed || button.state == kPalButtonStateLong;
}

// A held button waits for its long press, then for its repeats; once long
// pressed without a repeat period nothing is due until the release, and a
// stale deadline would make the monitor poll without sleeping.
bool keeps_deadline(const pal_button_t& button) {
  return button.state == kPalButtonStatePressed ||
         (button.state == kPalButtonStateLong && button.repeat_ms != 0);
}

// The state changes before the callback runs. An unseen button has had no press reported, so its
// release passes silently.
void release(pal_button_t& button) {
  switch (button.state) {
    case kPalButtonStatePressed:
      button.state = kPalButtonStateReleased;
      notify(button, kPalButtonReleasedShort);
      break;
    case kPalButtonStateLong:
      button.state = kPalButtonStateReleased;
      notify(button, kPalButtonReleasedLong);
      break;
    case kPalButtonStateUnseen:
      button.state = kPalButtonStateReleased;
      break;
    default:
      sup_assert_line("process_driver_buttons");
      break;
  }
}

// An unseen button starts a normal press. One already held keeps its first deadline, so a second
// press does not postpone the long press.
void press(pal_button_t& button, uint64_t now_ms) {
  if (button.state == kPalButtonStateUnseen) {
    button.state = kPalButtonStateReleased;
  }
  if (is_held(button)) {
    sup_assert_line("process_driver_buttons");
    return;
  }
  button.deadline_ms = now_ms + button.long_press_ms;
  button.state = kPalButtonStatePressed;
  notify(button, kPalButtonPressed);
}

void check_deadline(pal_button_t& button, uint64_t now_ms) {
  if (!is_held(button) || now_ms < button.deadline_ms) {
    return;
  }
  if (button.state == kPalButtonStatePressed) {
    button.state = kPalButtonStateLong;
    notify(button, kPalButtonLongPress);
  } else if (button.repeat_ms != 0) {
    notify(button, kPalButtonRepeat);
  }
  // Counted from this pass, not from the old deadline: with a repeat period of 500, a deadline of
  // 3000 handled at 3010 gives 3510, and missed repeats are not made up.
  if (button.repeat_ms != 0) {
    button.deadline_ms = now_ms + button.repeat_ms;
  }
}

pal_button_t* find(pal_button_device_t* device, int32_t key_code) {
  for (int i = 0; i < device->count; ++i) {
    if (device->buttons[i].key_code == key_code) {
      return &device->buttons[i];
    }
  }
  return nullptr;
}

}  // namespace

// The pass only lowers earliest_ms, so the caller must start it above every possible deadline.
bool process_driver_buttons(pal_button_device_t* device, const pal_button_key_event_t* event,
                            uint64_t now_ms, uint64_t* earliest_ms) {
  bool timed = false;
  for (int i = 0; i < device->count; ++i) {
    pal_button_t& button = device->buttons[i];
    bool this_key = event != nullptr &&
                    (static_cast<uint32_t>(button.key_code) & kPalButtonKeyMask) == event->code;
    // Polarity holds the released value: an active-high button (0) is released by 0 and pressed by
    // 1, an active-low one the reverse.
    if (this_key && event->value == button.polarity) {
      release(button);
    } else if (this_key) {
      press(button, now_ms);
    } else {
      check_deadline(button, now_ms);
    }
    if (keeps_deadline(button)) {
      timed = true;
      if (button.deadline_ms < *earliest_ms) {
        *earliest_ms = button.deadline_ms;
      }
    }
  }
  return timed;
}

int pal_button_table_add(pal_button_device_t* device, int32_t key_code,
                         pal_button_callback_t callback, int32_t type, void* user_data) {
  if (device->count >= kPalButtonMax) {
    return EINVAL;
  }
  pal_button_t& button = device->buttons[device->count];
  button = pal_button_t{};
  button.state = kPalButtonStateUnseen;
  button.key_code = key_code;
  button.polarity = type == kPalButtonActiveHigh ? 0 : 1;
  button.callback = callback;
  button.long_press_ms = kPalButtonDefaultLongPressMs;
  button.repeat_ms = 0;
  button.user_data = user_data;
  ++device->count;
  return 0;
}

int pal_button_table_remove(pal_button_device_t* device, int32_t key_code) {
  pal_button_t* button = find(device, key_code);
  if (button == nullptr) {
    return EINVAL;
  }
  // A held button gets this closing event in place of its release, before the shift below
  // overwrites its entry.
  if (is_held(*button)) {
    notify(*button, kPalButtonRemoved);
  }
  pal_button_t* end = device->buttons + device->count;
  for (pal_button_t* next = button + 1; next < end; ++next) {
    next[-1] = *next;
  }
  --device->count;
  return 0;
}

int pal_button_table_reset(pal_button_device_t* device, int32_t key_code) {
  pal_button_t* button = find(device, key_code);
  if (button == nullptr) {
    return EINVAL;
  }
  // A hold in progress ends without a callback, and the release that follows it is silent too.
  button->state = kPalButtonStateUnseen;
  return 0;
}

int pal_button_table_set_timing(pal_button_device_t* device, int32_t key_code, int32_t which,
                                uint32_t ms) {
  if (which != 0 && which != 1) {
    return kNotSupported;
  }
  pal_button_t* button = find(device, key_code);
  if (button == nullptr) {
    return EINVAL;
  }
  // A long-press deadline already running keeps its time; the new delay counts from the next
  // press.
  if (which == 0) {
    button->long_press_ms = ms;
  } else {
    button->repeat_ms = ms;
  }
  return 0;
}
