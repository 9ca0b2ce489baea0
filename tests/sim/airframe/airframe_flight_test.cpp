// A whole flight in lockstep, without threads or sockets: the airframe's
// sensor words go through the program's frame check, estimation and flight
// states, whose motor commands fly the airframe. Take-off with the start bit,
// climb, hover through a gust, landing with the start bit cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "flight/acquisition/acquisition.h"
#include "flight/control/control.h"
#include "flight/estimation/estimation.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/airframe/airframe.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace {

constexpr int kStepsPerSecond = 200;
constexpr double kStep = 0.005;
// One frame in 8 carries a new echo (25 Hz).
constexpr int kEchoEvery = 8;
constexpr uint16_t kTemperatureWord = 512;
constexpr uint16_t kFullBatteryCount = 406;
constexpr uint32_t kStartBit = 1u << 9;

const state_machine_t* control_machine() {
  return &ctrl_fsm;
}
int32_t altitude_reference_flag() {
  return control_altitude_reference_flag;
}

class AirframeFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    config_record = kConfigRecordDefaults;
    est_set_links(&kEstLinks);
    context_ = acq_context_t{};
    context_.battery_raw = kFullBatteryCount;
    kelvane_state_record_t& r = kelvane_state_record;
    est_ = est_fsm_bind(&context_, r.accs, r.gyros);
    ctrl_ = ctrl_fsm_bind(r.euler_angles, r.gyros);
    kelvane_state_set(STATE_SENSOR_READY | STATE_ACQ_ON, 1);
    kelvane_state_set(STATE_COM_WATCHDOG, 0);
    sim::airframe_rest_on_ground(&airframe_);
  }
  void TearDown() override { est_set_links(nullptr); }

  // One cycle of the main loop: frame, estimation, flight state, airframe.
  void cycle(uint32_t input_word) {
    ui_decode_input(input_word);
    const sim::SensorRaw raw = sim::sensor_raw_words(sim::airframe_sensor_inputs(airframe_));
    adc_frame_t& f = context_.frame;
    f = adc_frame_t{};
    f.count = kAdcFrameCount;
    f.sequence = sequence_++;
    std::copy(std::begin(raw.accs), std::end(raw.accs), f.accs);
    std::copy(std::begin(raw.gyros), std::end(raw.gyros), f.gyros);
    f.temperature = kTemperatureWord;
    f.ultrasound = static_cast<uint16_t>(raw.echo | (cycles_ % kEchoEvery == 0 ? kAdcEchoFlag : 0));
    f.checksum = adc_frame_sum(f);
    uint16_t sum = 0;
    ASSERT_EQ(acq_frame_check(&context_, &sum), 0);
    state_machine_step(est_);
    float angles[3];
    est_get_attitude(angles);
    kelvane_set_angles(angles);
    int32_t pwm[4] = {0, 0, 0, 0};
    if (est_->state == kEstStateRun) {
      state_machine_step(ctrl_);
      std::copy(std::begin(control_context.motor_pwm), std::end(control_context.motor_pwm), pwm);
    }
    sim::airframe_step(&airframe_, pwm, kStep);
    ++cycles_;
    const int32_t flight_state = ctrl_->forced != 0 ? ctrl_->forced : ctrl_->state;
    if (states_.empty() || states_.back() != flight_state) {
      states_.push_back(flight_state);
    }
    max_pwm_ = std::max({max_pwm_, pwm[0], pwm[1], pwm[2], pwm[3]});
    last_pwm_sum_ = pwm[0] + pwm[1] + pwm[2] + pwm[3];
  }

  void fly(uint32_t input_word, double seconds) {
    const int steps = static_cast<int>(seconds * kStepsPerSecond);
    for (int i = 0; i < steps && !HasFatalFailure(); ++i) {
      cycle(input_word);
    }
  }

  static constexpr est_links_t kEstLinks{
      nullptr, nullptr, nullptr, control_machine, altitude_reference_flag, nullptr};
  acq_context_t context_{};
  state_machine_t* est_ = nullptr;
  state_machine_t* ctrl_ = nullptr;
  sim::AirframeState airframe_{};
  uint16_t sequence_ = 0;
  int cycles_ = 0;
  std::vector<int32_t> states_;
  int32_t max_pwm_ = 0;
  int32_t last_pwm_sum_ = 0;
};

TEST_F(AirframeFlight, TakesOffHoversAndLands) {
  // "Break Me!": the motor driver is not ready in lockstep, so each control
  // step reports it; the commands are taken from the mixer instead.
  ::testing::internal::CaptureStdout();
  fly(kUiNeutralWord, 2.0);
  fly(kUiNeutralWord | kStartBit, 10.0);
  // A gust spins it about all three axes; the laws bring it back level.
  airframe_.rates_rad_s[0] = 1.5;
  airframe_.rates_rad_s[1] = -1.0;
  airframe_.rates_rad_s[2] = 0.8;
  fly(kUiNeutralWord | kStartBit, 5.0);
  const double echo_hover = sim::airframe_echo_mm(airframe_);
  double angles[3];
  sim::airframe_angles(airframe_, angles);
  const float hover_thrust = control_context.hover_thrust;
  fly(kUiNeutralWord, 5.0);
  ::testing::internal::GetCapturedStdout();

  EXPECT_GE(echo_hover, 400.0);
  EXPECT_LE(echo_hover, 650.0);
  EXPECT_LT(std::fabs(angles[0]), 0.05);
  EXPECT_LT(std::fabs(angles[1]), 0.05);
  EXPECT_GT(hover_thrust, 140.0f);
  EXPECT_LT(hover_thrust, 160.0f);
  EXPECT_LE(max_pwm_, 255);
  // Landed: on its feet, motors stopped.
  EXPECT_EQ(airframe_.feet_on_ground, 4);
  EXPECT_EQ(last_pwm_sum_, 0);
  // init, landed, take-off, hovering, landing, landed.
  EXPECT_EQ(states_,
            (std::vector<int32_t>{kCtrlStateInit, kCtrlStateLanded, kCtrlStateTakeoff,
                                  kCtrlStateHovering, kCtrlStateLanding, kCtrlStateLanded}));
}

}  // namespace
