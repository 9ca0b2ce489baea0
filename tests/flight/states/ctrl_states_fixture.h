// A control state machine on a clean aircraft: sensor board ready, no
// emergency, neutral pilot input, default settings, and fakes for the LEDs,
// the flight-mode line and the motor re-arm.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flight/animations/animations.h"
#include "flight/control/control_context.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace ctrl_test {

// Each two-bit field holds its value plus one, so a neutral field is 1 and not 0. An all-zero word
// would read as a full negative tilt.
inline constexpr uint32_t kNeutral = 0x11540000;
inline constexpr uint32_t kStart = 1U << 9;
inline constexpr uint32_t kEmergencyBit = 1U << 8;
inline constexpr uint32_t kPitchForward = 0x21540000;  // pitch field 2: +1
inline constexpr uint32_t kYawRight = 1U << 5;
inline constexpr uint32_t kUp = 1U << 3;

// The arguments of one LED call. The defaulted comparison lets a test match the whole list of
// calls, order included, in one expectation.
struct led_call_t {
  int32_t animation;
  float frequency;
  int32_t seconds;
  int32_t mailbox;
  bool operator==(const led_call_t&) const = default;
};

// What the fakes have recorded since the last SetUp. The LED calls keep their arguments, the other
// two are only counted.
struct fake_links_t {
  std::vector<led_call_t> leds;
  int gpio64 = 0;
  int rearm = 0;
};

// The links are plain function pointers with no context argument, so the fakes need one shared
// record to write to.
inline fake_links_t& fakes() {
  static fake_links_t f;
  return f;
}

inline int32_t fake_leds(int32_t animation, float frequency, int32_t seconds, int32_t mailbox) {
  fakes().leds.push_back({animation, frequency, seconds, mailbox});
  return 0;
}
inline int32_t fake_gpio64() {
  fakes().gpio64 += 1;
  return 0;
}
inline int32_t fake_rearm() {
  fakes().rearm += 1;
  return 0;
}
inline constexpr ctrl_states_links_t kFakeLinks{fake_leds, fake_gpio64, fake_rearm};

class CtrlStatesTest : public ::testing::Test {
 protected:
  // The modules keep their state in globals, so each test has to put all of it back. Tests with
  // several cases call this again between cases.
  void SetUp() override {
    navdata_init();
    fakes() = fake_links_t{};
    ctrl_states_set_links(&kFakeLinks);
    ctrl_states_set_params(nullptr);
    config_record = kConfigRecordDefaults;
    emergency_clear(emergency_get_flags());
    kelvane_state_record.kelvane_state = STATE_SENSOR_READY;
    kelvane_state_record.euler_angles[0] = 0.0f;
    kelvane_state_record.euler_angles[1] = 0.0f;
    kelvane_state_record.euler_angles[2] = 0.0f;
    kelvane_state_record.ultrasound_raw = 0;
    kelvane_state_record.ultrasound_flag = 0;
    kelvane_state_record.altitude_ctrl = 0;
    for (float& v : kelvane_state_record.velocity) {
      v = 0.0f;
    }
    ui_set_lock(0);
    // The lock has to be off before this word, because a locked decoder keeps its old inputs.
    ui_decode_input(kNeutral);
    anim_start(0, 0);
    anim_generate();
    ctrl_states = ctrl_states_t{};
    // Cleared after the decode, which can write the input source in this context.
    control_context = control_context_t{};
    // This global lives outside the context, so the line above doesn't reset it.
    control_braking_duration = 1.5f;
    ASSERT_EQ(ctrl_fsm_bind(kelvane_state_record.euler_angles, kelvane_state_record.gyros),
              &ctrl_fsm);
  }
  // Takes the fakes and any test parameters out again, and clears reasons a test has raised.
  void TearDown() override {
    ctrl_states_set_links(nullptr);
    ctrl_states_set_params(nullptr);
    emergency_clear(emergency_get_flags());
  }

  // The machine in `state`; `entered` makes the next step the first one in
  // it.
  static void place(int32_t state, int32_t forced = 0, bool entered = false) {
    // Writes the machine's fields directly, so no transition code runs. A state differing from the
    // previous one is what marks an entry, and -1 matches no state.
    ctrl_fsm.state = state;
    ctrl_fsm.previous = entered ? -1 : state;
    ctrl_fsm.forced = forced;
  }
  static void step(int count = 1) {
    for (int i = 0; i < count; ++i) {
      state_machine_step(&ctrl_fsm);
    }
  }
  static void bits(uint32_t mask, bool on) { kelvane_state_set(mask, on ? 1 : 0); }
  static void input(uint32_t word) { ui_decode_input(word); }
  // Option 0's control state word: major << 16 | minor.
  static uint32_t reported() { return navdata_probe::staged_word(0, 4); }
};

}  // namespace ctrl_test
