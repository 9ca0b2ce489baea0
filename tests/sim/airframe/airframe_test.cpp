// The airframe model in lockstep, without threads: thrust and hover, the feet
// on the ground, the sensor words it produces, the touchdown jolt, and the
// signs the control laws rely on, checked by flying it with the laws' own
// rate loop, attitude loop and mixer.
#include "sim/airframe/airframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "flight/control/control.h"
#include "flight/motors/motors.h"
#include "flight/state/kelvane_state.h"
#include "platform/os/state_machine.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace {

using sim::AirframeState;
using sim::kAirframeHoverPwm;

constexpr double kControlStep = 0.005;  // s, the control laws' cycle
constexpr int kStepsPerSecond = 200;

void fly(AirframeState* s, int32_t pwm, int steps, double dt = kControlStep) {
  const int32_t commands[4] = {pwm, pwm, pwm, pwm};
  for (int i = 0; i < steps; ++i) {
    sim::airframe_step(s, commands, dt);
  }
}

double height_of_feet(const AirframeState& s) {
  return -s.position_m[2] - sim::kAirframeFootDepthM;
}

TEST(AirframeThrust, HoverNeedsAPwmInsideTheHoverBand) {
  EXPECT_GE(kAirframeHoverPwm, 140.0);
  EXPECT_LE(kAirframeHoverPwm, 160.0);
  // At the hover PWM nothing moves; below it the airframe sinks, above it
  // climbs (z is down), and the ends of the adaptation band keep it within
  // reach.
  struct Case {
    int32_t pwm;
    int vertical_sign;
  };
  for (const Case c : {Case{135, 1}, Case{145, 1}, Case{150, 0}, Case{155, -1}, Case{170, -1}}) {
    AirframeState s;
    sim::airframe_hold_in_air(&s, 1.0, c.pwm);
    fly(&s, c.pwm, kStepsPerSecond / 2);
    if (c.vertical_sign == 0) {
      EXPECT_NEAR(s.velocity_m_s[2], 0.0, 1e-9) << c.pwm;
      EXPECT_NEAR(s.specific_force_m_s2[2], -sim::kAirframeGravity, 1e-9) << c.pwm;
    } else {
      EXPECT_GT(s.velocity_m_s[2] * c.vertical_sign, 0.05) << c.pwm;
    }
  }
}

TEST(AirframeThrust, RotorsFollowTheirCommandWithALag) {
  AirframeState s;
  sim::airframe_hold_in_air(&s, 1.0, 0.0);
  const int32_t commands[4] = {200, 100, 0, 300};
  // One time constant brings a rotor about 63 % of the way.
  sim::airframe_step(&s, commands, sim::kAirframeMotorLagS);
  EXPECT_NEAR(s.motor_speed[0], 200.0 * (1.0 - std::exp(-1.0)), 1e-6);
  EXPECT_NEAR(s.motor_speed[1], 100.0 * (1.0 - std::exp(-1.0)), 1e-6);
  EXPECT_EQ(s.motor_speed[2], 0.0);
  EXPECT_NEAR(s.motor_speed[3], 255.0 * (1.0 - std::exp(-1.0)), 1e-6);
  EXPECT_EQ(sim::airframe_motor_speed(s, 0), 126u);
}

TEST(AirframeGround, RestsOnItsFeetWithTheEchoInRange) {
  // Stopped, and idling below take-off thrust.
  for (const int32_t pwm : {0, 70}) {
    AirframeState s;
    sim::airframe_rest_on_ground(&s);
    fly(&s, pwm, 2 * kStepsPerSecond);
    EXPECT_EQ(s.feet_on_ground, 4) << pwm;
    EXPECT_NEAR(s.velocity_m_s[2], 0.0, 1e-6) << pwm;
    EXPECT_NEAR(s.specific_force_m_s2[2], -sim::kAirframeGravity, 1e-6) << pwm;
    const double echo = sim::airframe_echo_mm(s);
    EXPECT_GT(echo, 52.0) << pwm;
    EXPECT_LT(echo, 250.0) << pwm;
  }
}

TEST(AirframeGround, DropOntoTheGroundGivesTheJolt) {
  AirframeState s;
  sim::airframe_hold_in_air(&s, 0.3, 0.0);
  double falling_mg = -1000.0;
  double jolt_mg = 0.0;
  for (int i = 0; i < 1500; ++i) {
    fly(&s, 0, 1, 0.001);
    const double fz = sim::airframe_sensor_inputs(s).specific_force_mg[2];
    if (i == 100) {
      falling_mg = fz;  // in free fall the accelerometers feel nothing but drag
    }
    jolt_mg = std::min(jolt_mg, fz);
  }
  EXPECT_GT(falling_mg, -50.0);
  EXPECT_LT(jolt_mg, -5000.0);
  // Settled on its feet again.
  EXPECT_EQ(s.feet_on_ground, 4);
  EXPECT_NEAR(sim::airframe_sensor_inputs(s).specific_force_mg[2], -1000.0, 2.0);
  EXPECT_NEAR(height_of_feet(s), 0.0, 0.003);
}

TEST(AirframeGround, LandingJoltTripsTheTouchdownDetector) {
  config_record = kConfigRecordDefaults;
  control_touchdown_state = kControlTouchdownStateAtLoad;
  AirframeState s;
  sim::airframe_hold_in_air(&s, 0.15, 125.0);
  int32_t flag = 0;
  int touchdown_step = -1;
  int first_contact_step = -1;
  for (int i = 0; i < 2 * kStepsPerSecond && touchdown_step < 0; ++i) {
    fly(&s, 125, 1);
    if (first_contact_step < 0 && s.feet_on_ground > 0) {
      first_contact_step = i;
    }
    kelvane_state_record.accs[2] =
        static_cast<float>(sim::airframe_sensor_inputs(s).specific_force_mg[2]);
    control_detect_touchdown(&flag);
    if (flag == 1) {
      touchdown_step = i;
    }
  }
  ASSERT_GE(first_contact_step, 0);
  ASSERT_GE(touchdown_step, first_contact_step) << "no false touchdown in the descent";
  EXPECT_LE(touchdown_step, first_contact_step + 10);
  kelvane_state_record.accs[2] = 0.0f;
}

// What the configuration's defaults make of the sensor board's words: the
// accelerometers through their gains and offset, the gyros through their
// gains about the offsets the calibration finds at rest, the echo in mm.
struct Decoded {
  double accs_mg[3];
  double rates[3];
  double echo_mm;
};

Decoded decode(const sim::SensorRaw& raw, const sim::SensorRaw& at_rest) {
  const config_record_t& c = kConfigRecordDefaults;
  Decoded d{};
  for (int r = 0; r < 3; ++r) {
    d.accs_mg[r] = c.accs_offset[r];
    for (int k = 0; k < 3; ++k) {
      d.accs_mg[r] += c.accs_gains[3 * r + k] * raw.accs[k];
    }
    d.rates[r] = (static_cast<double>(raw.gyros[r]) - at_rest.gyros[r]) * c.gyros_gains[r];
  }
  d.echo_mm = (raw.echo & 0x7FFF) * 0.272;
  return d;
}

TEST(AirframeSensors, RawWordsDecodeToTheTrueValuesWithTheDefaults) {
  AirframeState rest;
  sim::airframe_rest_on_ground(&rest);
  const sim::SensorRaw rest_words = sim::sensor_raw_words(sim::airframe_sensor_inputs(rest));

  // At rest, then rolling right, pitching up and yawing right while climbing
  // on the rotors.
  AirframeState moving;
  sim::airframe_hold_in_air(&moving, 0.5, 180.0);
  moving.rates_rad_s[0] = 0.5;
  moving.rates_rad_s[1] = -0.3;
  moving.rates_rad_s[2] = 0.2;
  moving.velocity_m_s[0] = 1.0;
  const int32_t climb[4] = {180, 180, 180, 180};
  sim::airframe_step(&moving, climb, 0.001);

  for (const AirframeState* s : {&rest, &moving}) {
    const sim::SensorInputs truth = sim::airframe_sensor_inputs(*s);
    const Decoded d = decode(sim::sensor_raw_words(truth), rest_words);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(d.accs_mg[k], truth.specific_force_mg[k], 0.5) << k;
      EXPECT_NEAR(d.rates[k], truth.rates_rad_s[k], 0.004) << k;
    }
    EXPECT_NEAR(d.echo_mm, truth.ground_mm, 0.136);
  }
  const Decoded at_rest = decode(rest_words, rest_words);
  EXPECT_NEAR(at_rest.accs_mg[0], 0.0, 0.5);
  EXPECT_NEAR(at_rest.accs_mg[1], 0.0, 0.5);
  EXPECT_NEAR(at_rest.accs_mg[2], -1000.0, 0.5);
  EXPECT_GT(at_rest.echo_mm, 52.0);
  EXPECT_LT(at_rest.echo_mm, 250.0);
}

// The airframe flown in the air by the laws' rate loop, attitude loop and
// mixer on its true angles and rates, base thrust at the hover PWM.
class AirframeUnderTheLaws : public ::testing::Test {
 protected:
  void SetUp() override {
    config_record = kConfigRecordDefaults;
    control_store_gain_words(kControlBuiltinGains.with_shell);
    machine_ = state_machine_t{};
    machine_.state = kCtrlStateHovering;
    control_bind_machine(&machine_);
    for (uint32_t& speed : motors_driver.speeds) {
      speed = 255;
    }
    c_ = control_context_t{};
    c_.angles = angles_;
    c_.rates = rates_;
    c_.thrust = static_cast<float>(kAirframeHoverPwm);
    sim::airframe_hold_in_air(&s_, 2.0, kAirframeHoverPwm);
  }
  void TearDown() override { control_bind_machine(nullptr); }

  void sense() {
    double angles[3];
    sim::airframe_angles(s_, angles);
    for (int k = 0; k < 3; ++k) {
      angles_[k] = static_cast<float>(angles[k]);
      rates_[k] = static_cast<float>(s_.rates_rad_s[k]);
    }
  }

  // Rate references straight into the rate loop.
  void fly_rates(float p, float q, float r, int steps) {
    for (int i = 0; i < steps; ++i) {
      sense();
      c_.p_ref = p;
      c_.q_ref = q;
      c_.r_ref = r;
      control_rate_loop(&c_);
      control_motor_mixing(&c_);
      sim::airframe_step(&s_, c_.motor_pwm, kControlStep);
    }
    sense();
  }

  // Angle references through the attitude loop.
  void fly_angles(float theta, float phi, int steps) {
    for (int i = 0; i < steps; ++i) {
      sense();
      c_.theta_ref = theta;
      c_.phi_ref = phi;
      control_attitude_loop(&c_);
      control_rate_loop(&c_);
      control_motor_mixing(&c_);
      sim::airframe_step(&s_, c_.motor_pwm, kControlStep);
    }
    sense();
  }

  state_machine_t machine_{};
  control_context_t c_{};
  float angles_[3] = {};
  float rates_[3] = {};
  AirframeState s_{};
};

TEST_F(AirframeUnderTheLaws, CommandedRatesTurnTheAirframeTheWayTheLawsExpect) {
  // Roll right (p), pitch up (q), yaw right (r): each commanded alone.
  for (int axis = 0; axis < 3; ++axis) {
    SetUp();
    float refs[3] = {0.0f, 0.0f, 0.0f};
    refs[axis] = 1.0f;
    fly_rates(refs[0], refs[1], refs[2], kStepsPerSecond / 5);
    EXPECT_GT(rates_[axis], 0.5f) << "axis " << axis;
    for (int other = 0; other < 3; ++other) {
      if (other != axis) {
        EXPECT_NEAR(rates_[other], 0.0f, 0.05f) << "axis " << axis << ", other " << other;
      }
    }
    // Angles: pitch theta, roll phi, yaw psi.
    const float angle = axis == 0 ? angles_[1] : axis == 1 ? angles_[0] : angles_[2];
    EXPECT_GT(angle, 0.05f) << "axis " << axis;
    TearDown();
  }
}

TEST_F(AirframeUnderTheLaws, AttitudeLoopHoldsATiltAndTheAirframeMovesWithIt) {
  // Nose up: the airframe settles at the pitch and drifts backwards.
  fly_angles(0.1f, 0.0f, kStepsPerSecond);
  EXPECT_NEAR(angles_[0], 0.1f, 0.02f);
  EXPECT_NEAR(angles_[1], 0.0f, 0.005f);
  double body[3];
  sim::airframe_body_velocity(s_, body);
  EXPECT_LT(body[0], -0.3);

  // Right side down: the airframe settles at the roll and drifts right.
  SetUp();
  fly_angles(0.0f, 0.1f, kStepsPerSecond);
  EXPECT_NEAR(angles_[1], 0.1f, 0.02f);
  EXPECT_NEAR(angles_[0], 0.0f, 0.005f);
  sim::airframe_body_velocity(s_, body);
  EXPECT_GT(body[1], 0.3);
}

TEST(AirframeDrag, AccelerometersFeelTheBodyDrag) {
  // Level, carried by the rotors, moving forward and right: the drag the
  // velocity observer assumes is what the accelerometers feel.
  AirframeState s;
  sim::airframe_hold_in_air(&s, 1.0, kAirframeHoverPwm);
  s.velocity_m_s[0] = 2.0;
  s.velocity_m_s[1] = -1.0;
  fly(&s, static_cast<int32_t>(kAirframeHoverPwm), 1, 0.0005);
  EXPECT_NEAR(s.specific_force_m_s2[0], -0.6 * 2.0, 1e-9);
  EXPECT_NEAR(s.specific_force_m_s2[1], -0.8 * -1.0, 1e-9);
}

TEST(AirframeBattery, SagsUnderLoadAndDrainsWithFlight) {
  AirframeState s;
  sim::airframe_rest_on_ground(&s);
  const uint32_t idle_mv = sim::airframe_battery_mv(s);
  EXPECT_NEAR(idle_mv, sim::kAirframeBatteryFullMv, 30u);
  sim::airframe_hold_in_air(&s, 1.0, kAirframeHoverPwm);
  fly(&s, static_cast<int32_t>(kAirframeHoverPwm), 1);
  const uint32_t hover_mv = sim::airframe_battery_mv(s);
  EXPECT_LT(hover_mv, idle_mv - 200);
  // A minute of hovering uses a few percent of the pack.
  fly(&s, static_cast<int32_t>(kAirframeHoverPwm), 60 * kStepsPerSecond, 0.005);
  EXPECT_LT(sim::airframe_battery_mv(s), hover_mv - 50);
  EXPECT_GT(sim::airframe_battery_mv(s), hover_mv - 400);

  AirframeState low;
  sim::airframe_rest_on_ground(&low, 10000);
  EXPECT_NEAR(sim::airframe_battery_mv(low), 10000u - 24u, 2u);
}

}  // namespace
