// A whole flight in lockstep, without threads or sockets: the airframe's
// sensor words go through the program's frame check, estimation and flight
// states, whose motor commands fly the airframe. Take-off with the start bit,
// climb, hover through a gust, landing with the start bit cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/sim/airframe/lockstep_loop.h"

namespace {

using lockstep::kStartBit;
using lockstep::kStep;
using lockstep::kStepsPerSecond;

class AirframeFlight : public ::testing::Test {
 protected:
  void SetUp() override { loop_.start(); }
  void TearDown() override { est_set_links(nullptr); }

  // One cycle of the main loop: frame, estimation, flight state, airframe.
  void cycle(uint32_t input_word) {
    ui_decode_input(input_word);
    int32_t pwm[4] = {0, 0, 0, 0};
    ASSERT_EQ(loop_.cycle(loop_.frame_from_airframe(), pwm), 0);
    sim::airframe_step(&airframe_, pwm, kStep);
    const int32_t flight_state = loop_.flight_state();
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

  lockstep::Loop loop_;
  sim::AirframeState& airframe_ = loop_.airframe;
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
