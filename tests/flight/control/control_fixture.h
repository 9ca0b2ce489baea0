// A control context over fake published angles and rates, with every
// module-wide word the laws read brought back to its value at load.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "flight/animations/animations.h"
#include "flight/control/control.h"
#include "flight/motors/motors.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "platform/os/state_machine.h"
#include "programs/kelvane/config/config_table.h"

// Gives a test of the control laws a known start: SetUp rewrites the configuration, the module
// states, the pilot's input and the animation, then binds a state machine in the hovering state.
// Tests change the inputs through the helpers or the arrays, call a law with the context pointer
// and read the results from the context. Because these are globals, a test can also call SetUp
// again in its middle to start over, as a loop over table rows does.
class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config_record = kConfigRecordDefaults;
    control_context = control_context_t{};
    // The context holds pointers, not copies, so a value a test writes into these arrays is what
    // the next law reads.
    control_context.angles = angles_;
    control_context.rates = rates_;
    c_ = &control_context;
    control_pcmd = control_pcmd_t{1, 0, 0, 0.0f, 0.0f};
    control_set_builtin_gains(nullptr);
    control_set_altitude_constants(nullptr);
    control_store_gain_words(kControlBuiltinGains.with_shell);
    control_reset_state = kControlResetStateAtLoad;
    control_euler_state = kControlEulerStateAtLoad;
    control_mixer_state = kControlMixerStateAtLoad;
    control_altitude_reference_state = kControlAltitudeReferenceStateAtLoad;
    control_altitude_integrator_state = kControlAltitudeIntegratorStateAtLoad;
    control_vz_state = kControlVzStateAtLoad;
    control_touchdown_state = kControlTouchdownStateAtLoad;
    control_braking_plan = control_braking_plan_t{};
    control_braking_duration = 1.5f;
    control_altitude_reference_flag = 0;
    machine_ = state_machine_t{};
    machine_.state = kCtrlStateHovering;
    control_bind_machine(&machine_);

    // Only the fields named here are put back; others in the record keep what an earlier test
    // wrote.
    kelvane_state_record_t& r = kelvane_state_record;
    r.kelvane_state = 0;
    for (int i = 0; i < 3; ++i) {
      r.accs[i] = 0.0f;
      r.velocity[i] = 0.0f;
      r.velocity_aux[i] = 0.0f;
    }
    // Comes after the loop, which would otherwise set it to 0.
    r.accs[2] = -1000.0f;
    r.altitude = 0;
    r.ultrasound_raw = 0;
    r.altitude_ctrl = 0;
    r.ultrasound_flag = 0;
    no_tags_ = color_tag_result_t{};
    // Points the laws at a valid record with a count of 0, which also drops any pointer to a
    // record owned by an earlier test.
    r.detection_record = &no_tags_;
    for (uint32_t& speed : motors_driver.speeds) {
      speed = 255;
    }

    ui_set_word(kUiNeutralWord);
    anim_stop();
  }

  // The bound machine is a member of the fixture and is destroyed with it, so the control module
  // must let go of it first.
  void TearDown() override { control_bind_machine(nullptr); }

  // The pilot's AT*REF axes as decoded fields.
  static void ui_set_word(uint32_t word) {
    // Fields are stored with an offset of one: 0 decodes to -1, 1 to 0 and 2 to 1.
    const auto field = [word](int shift) {
      return static_cast<int32_t>((word >> shift) & kUiFieldMask) - 1;
    };
    const auto bit = [word](int n) { return static_cast<int32_t>((word >> n) & 1u); };
    ui_store(user_input.pitch, field(kUiPitchShift));
    ui_store(user_input.roll, field(kUiRollShift));
    ui_store(user_input.input18, field(kUiInput18Shift));
    ui_store(user_input.input20, field(kUiInput20Shift));
    ui_store(user_input.input22, field(kUiInput22Shift));
    // Two bits make one signed axis: plus alone gives 1, minus alone gives -1, and both or neither
    // give 0.
    ui_store(user_input.yaw, bit(kUiYawPlusBit) - bit(kUiYawMinusBit));
    ui_store(user_input.vertical, bit(kUiGazPlusBit) - bit(kUiGazMinusBit));
    ui_store(user_input.start, bit(kUiStartBit));
  }
  static void ui_set_gaz(int32_t g) { ui_store(user_input.vertical, g); }

  static void anim_stop() {
    anim_state.type.store(0);
    anim_state.duration.store(0);
    anim_state.steps = 0;
    anim_state.phase = 0;
    anim_state.angle0 = 0.0f;
    anim_state.angle1 = 0.0f;
    anim_state.yaw_rate = 0.0f;
    anim_state.vz = 0.0f;
    anim_state.descent_latch = 0;
  }

  // Gives the bit pattern of a float as the signed word that commands carry: 1.0 becomes
  // 0x3F800000, and a negative float gives a negative word because the sign bits coincide.
  static int32_t bits(float value) { return static_cast<int32_t>(std::bit_cast<uint32_t>(value)); }

  // A new echo with this raw value (altitudes equal to it).
  static void echo(int32_t mm) {
    kelvane_state_record.ultrasound_raw = mm;
    kelvane_state_record.altitude = mm;
    kelvane_state_record.altitude_ctrl = mm;
    // The helper leaves the flag set; call no_echo before a cycle that should see no new
    // measurement.
    kelvane_state_record.ultrasound_flag = 1;
  }
  static void no_echo() { kelvane_state_record.ultrasound_flag = 0; }
  // Estimated vertical speed, positive down.
  static void vertical_speed(float down) { kelvane_state_record.velocity[2] = down; }

  float angles_[3] = {0.0f, 0.0f, 0.0f};  // theta, phi, psi
  float rates_[3] = {0.0f, 0.0f, 0.0f};   // p, q, r
  control_context_t* c_ = nullptr;
  state_machine_t machine_{};
  color_tag_result_t no_tags_{};
};
