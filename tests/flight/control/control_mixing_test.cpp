// Attitude, rate and yaw loops, the mixer, and the signs of the whole chain
// on the airframe.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "tests/flight/control/control_fixture.h"

namespace {

// Writes the five mixer inputs straight into the control struct, so a test can pick thrust,
// diagonals, yaw and vertical command without running the loops that normally produce them. The
// tests that do run those loops skip mix() and use the fixture only for its setup.
class Mixing : public ControlFixture {
 protected:
  void mix(float t, float a, float b, float y, float d) {
    c_->thrust = t;
    c_->mix_a = a;
    c_->mix_b = b;
    c_->mix_c = y;
    c_->vz_out = d;
    control_motor_mixing(c_);
  }
  // Copies the commands into an array, so one EXPECT_EQ compares the four motors and prints them
  // together on a mismatch.
  std::array<int32_t, 4> pwm() const {
    return {c_->motor_pwm[0], c_->motor_pwm[1], c_->motor_pwm[2], c_->motor_pwm[3]};
  }
};

// The "diagonals" row shows how a and b act: motor 0 gets t + a, motor 2 gets t - a, motor 3 gets
// t + b and motor 1 gets t - b. With 150, 10 and -5 that is 160, 140, 145 and 155. A positive y
// raises motors 1 and 3 and lowers 0 and 2.
struct MixRow {
  const char* name;
  float t, a, b, y, d;
  std::array<int32_t, 4> pwm;
  // -1 when the mixer ran into the floor, 1 when a climb hit the upper limit, 0 otherwise. The
  // vertical-speed loop reads it to stop its integrator, so a wrong sign here would block the
  // recovery direction.
  int32_t saturation;
};

// When a motor would leave its range, the differential shrinks on both ends of the diagonal. At
// 100 with a = -50, motor 0 can only drop 30 to the floor of 70, so motor 2 rises by 30 to 130 and
// not by 50.
TEST_F(Mixing, MixesWithinTheFloorTheLimitsAndTheYawHeadroom) {
  const MixRow rows[] = {
      {"idle at the floor", 70.0f, 20.0f, -20.0f, 5.0f, -5.0f, {70, 70, 70, 70}, 0},
      // Below the descent's raised bound a zero differential is pushed up on
      // motors 0 and 3 as the rules go.
      {"just above idle", 70.01f, 0.0f, 0.0f, 0.0f, -5.0f, {79, 70, 70, 79}, -1},
      {"level", 150.0f, 0.0f, 0.0f, 0.0f, 0.0f, {150, 150, 150, 150}, 0},
      {"diagonals", 150.0f, 10.0f, -5.0f, 0.0f, 0.0f, {160, 155, 140, 145}, 0},
      {"low half keeps the lowered motor at the floor",
       100.0f,
       -50.0f,
       0.0f,
       0.0f,
       0.0f,
       {70, 100, 130, 100},
       -1},
      {"descent raises the low-half bound",
       100.0f,
       40.0f,
       0.0f,
       0.0f,
       -20.0f,
       {110, 90, 70, 90},
       -1},
      {"climb saturates at the lowest limit",
       200.0f,
       0.0f,
       0.0f,
       0.0f,
       60.0f,
       {255, 255, 255, 255},
       1},
      {"high half keeps the raised motor under its limit",
       220.0f,
       60.0f,
       0.0f,
       0.0f,
       0.0f,
       {255, 220, 185, 220},
       0},
      // m1 and m3 would be 5.3 over the limit: the yaw gives up 5.
      {"yaw headroom", 200.0f, 0.0f, 0.0f, 60.3f, 0.0f, {144, 255, 144, 255}, 0},
      {"yaw headroom, other way", 200.0f, 0.0f, 0.0f, -60.3f, 0.0f, {255, 144, 255, 144}, 0},
      // The yaw pair under the floor is raised and the other lowered by as much.
      {"floor keeps the yaw torque, nose left",
       100.0f,
       0.0f,
       0.0f,
       -40.0f,
       0.0f,
       {130, 70, 130, 70},
       0},
      {"floor keeps the yaw torque, nose right",
       100.0f,
       0.0f,
       0.0f,
       40.0f,
       0.0f,
       {70, 130, 70, 130},
       0},
  };
  for (const MixRow& row : rows) {
    SCOPED_TRACE(row.name);
    // gtest calls SetUp() once per test, and the mixer keeps its limits between calls, so the rows
    // ask for a new setup by hand.
    SetUp();
    mix(row.t, row.a, row.b, row.y, row.d);
    EXPECT_EQ(pwm(), row.pwm);
    EXPECT_EQ(c_->mix_saturation, row.saturation);
  }
}

// Sweeps 625 combinations; b is tied to -a / 2 so that both diagonals are loaded at once with
// opposite signs. The value 92.5 is the bound the rate loop test expects on mix_a and mix_b.
TEST_F(Mixing, NeverGoesBelowTheFloorOrAboveTheLimitsWhateverTheCommands) {
  for (float t : {75.0f, 120.0f, 160.0f, 200.0f, 250.0f}) {
    for (float a : {-92.5f, -30.0f, 0.0f, 45.0f, 92.5f}) {
      for (float y : {-92.5f, -9.0f, 0.0f, 12.0f, 92.5f}) {
        for (float d : {-255.0f, -5.0f, 0.0f, 5.0f, 255.0f}) {
          SetUp();
          mix(t, a, -a / 2.0f, y, d);
          for (int32_t m : pwm()) {
            EXPECT_GE(m, 70) << t << " " << a << " " << y << " " << d;
            // The ceiling is only claimed for thrusts up to 200, while the floor is claimed for
            // the whole sweep, 250 included.
            if (t <= 200.0f) {
              EXPECT_LE(m, 255) << t << " " << a << " " << y << " " << d;
            }
          }
        }
      }
    }
  }
}

// Converting a NaN or an out-of-range float to an integer is undefined in C++, so control_truncate
// has to pick the result itself: NaN gives 0 and values beyond the range stick at its ends. A NaN
// thrust therefore ends at 0 on the four motors, under the usual floor of 70.
TEST_F(Mixing, NonFiniteInputsGiveDefinedCommands) {
  mix(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(pwm(), (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(control_truncate(std::numeric_limits<float>::infinity()), INT32_MAX);
  EXPECT_EQ(control_truncate(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(control_truncate(-3e9f), INT32_MIN);
  // The largest float below 2^31, which is 2^31 - 128; it must pass unchanged and not be caught by
  // the saturation.
  EXPECT_EQ(control_truncate(2147483520.0f), 2147483520);
  EXPECT_EQ(control_truncate(-70.9f), -70);
}

// The limits move by one per mixer call. A motor measured at 100 pulls its limit from 255 to 254
// on the first call, while motor 3, measured at 255, keeps its own.
TEST_F(Mixing, UpperLimitsFollowTheMeasuredSpeedsDownTo200) {
  for (uint32_t& s : motors_driver.speeds) {
    s = 100;
  }
  motors_driver.speeds[3] = 255;
  mix(150.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(control_mixer_state.limit[0], 254u);
  EXPECT_EQ(control_mixer_state.limit[3], 255u);
  // A hundred more calls would take 254 down to 154 if nothing stopped it; the limit must rest at
  // 200.
  for (int i = 0; i < 100; ++i) {
    mix(150.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  }
  EXPECT_EQ(control_mixer_state.limit[0], 200u);
  EXPECT_EQ(control_mixer_state.limit[1], 200u);

  // A climb now saturates at the lowered limit.
  mix(180.0f, 0.0f, 0.0f, 0.0f, 40.0f);
  // 180 + 40 asks for 220. Motor 3 still has a limit of 255, yet it also gets 200, because the
  // common part is held to the lowest of the four limits and the thrust stays even.
  EXPECT_EQ(c_->mix_saturation, 1);
  EXPECT_EQ(pwm(), (std::array<int32_t, 4>{200, 200, 200, 200}));

  // A speed above the limit lets it climb back, again by one per call: 200 becomes 201.
  motors_driver.speeds[0] = 255;
  mix(150.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(control_mixer_state.limit[0], 201u);
}

using AttitudeLoop = ControlFixture;

// The two states are a contrast: landed holds the integrators at zero and makes psi_ref copy the
// measured heading, so no stored error kicks in at take-off, while hovering integrates.
TEST_F(AttitudeLoop, OnTheGroundIntegratorsStayZeroAndTheHeadingFollows) {
  for (int32_t state : {kCtrlStateLanded, kCtrlStateHovering}) {
    SCOPED_TRACE(state);
    SetUp();
    machine_.state = state;
    machine_.forced = 0;
    angles_[2] = 1.2f;
    c_->theta_ref = 0.1f;
    for (int i = 0; i < 10; ++i) {
      control_attitude_loop(c_);
      control_rate_loop(c_);
    }
    if (state == kCtrlStateLanded) {
      EXPECT_EQ(c_->int_theta, 0.0f);
      EXPECT_EQ(c_->psi_ref, 1.2f);
      EXPECT_EQ(c_->r_ref, 0.0f);
    } else {
      // One step adds 7.8125 * 0.005 * 0.1 = 0.00390625, so ten steps give 0.0390625.
      EXPECT_FLOAT_EQ(c_->int_theta, 10 * (8000.0f / 1024) * 0.005f * 0.1f);
    }
  }
  // A take-off runs as a forced state: the same holds.
  machine_.state = kCtrlStateHovering;
  machine_.forced = kCtrlStateTakeoff;
  // Starts from a non-zero integrator, because a zero one would pass even if the forced state were
  // ignored.
  c_->int_theta = 0.5f;
  control_attitude_loop(c_);
  EXPECT_EQ(c_->int_theta, 0.0f);
}

TEST_F(AttitudeLoop, YawErrorTakesTheShortWayRound) {
  c_->psi_ref = 3.0f;
  angles_[2] = -0.5f;
  control_attitude_loop(c_);
  const float r_ki = 10000.0f / 1024.0f;
  const float yaw_max = 1.74532926f;
  // 3.0 - 2pi is 2.78 rad to the left of -0.5: the limited rate is negative
  // and the heading reference waits where that rate reaches it.
  EXPECT_FLOAT_EQ(c_->r_ref, -yaw_max);
  // 1.745 / 9.766 is 0.179, so psi_ref is pulled back to -0.679. Without this the reference would
  // keep an error the limited rate cannot work off.
  EXPECT_FLOAT_EQ(c_->psi_ref, -yaw_max / r_ki - 0.5f);

  c_->psi_ref = 0.1f;
  angles_[2] = 0.0f;
  control_attitude_loop(c_);
  // 0.1 rad asks for 0.977 rad/s, below the limit, so the heading reference must stay where it
  // was.
  EXPECT_FLOAT_EQ(c_->r_ref, r_ki * 0.1f);
  EXPECT_EQ(c_->psi_ref, 0.1f);
}

TEST_F(AttitudeLoop, RateReferencesAreLimitedAndStopTheIntegration) {
  c_->theta_ref = 0.2f;
  angles_[0] = -1.3f;  // a 1.5 rad error
  control_attitude_loop(c_);
  // 1.5 rad times the gain of 8.789 would ask for about 13.2 rad/s.
  EXPECT_FLOAT_EQ(c_->q_ref, 8.726646f);
  const float held = c_->int_theta;
  control_attitude_loop(c_);
  EXPECT_EQ(c_->int_theta, held);
}

// With q on its reference, only the 0.1 rad/s roll error is left: 19.53 * 0.1 = 1.953, and each
// diagonal takes 0.7071 of it, about 1.381.
TEST_F(AttitudeLoop, RateLoopTurnsRollAndPitchOntoTheDiagonals) {
  c_->p_ref = 1.0f;
  c_->q_ref = 0.5f;
  rates_[0] = 0.9f;
  rates_[1] = 0.5f;
  c_->r_ref = 0.2f;
  control_rate_loop(c_);
  const float pq_kp = 20000.0f / 1024.0f;
  const float up = pq_kp * (1.0f - 0.9f);
  EXPECT_FLOAT_EQ(c_->mix_a, up * 0.70710678f);
  EXPECT_FLOAT_EQ(c_->mix_b, up * 0.70710678f);
  EXPECT_FLOAT_EQ(c_->mix_c, (100000.0f / 1024.0f) * 0.2f);

  c_->p_ref = 8.0f;
  rates_[0] = 0.0f;
  control_rate_loop(c_);
  // 19.53 * 8 * 0.7071 is about 110, so the diagonal terms reach their bound. The yaw term is
  // unaffected, since r_ref is still 0.2.
  EXPECT_EQ(c_->mix_a, 92.5f);
  EXPECT_EQ(c_->mix_b, 92.5f);
  EXPECT_EQ(c_->mix_c, 19.53125f);
}

// Motor 0 front-left, 1 front-right, 2 rear-right, 3 rear-left; 0 and 2 turn
// clockwise seen from above. Axes x forward, y right, z down: pitch positive
// nose up, roll positive right side down, yaw positive nose right.
struct Torques {
  float roll;
  float pitch;
  float yaw;
};

// Rotor lift is taken as the square of the command, as lift grows with speed squared. It points
// along -z, which gives -y times thrust for roll and +x times thrust for pitch. Units are
// arbitrary; only the signs are used.
Torques airframe_torques(const int32_t* pwm) {
  constexpr float kX[4] = {1.0f, 1.0f, -1.0f, -1.0f};
  constexpr float kY[4] = {-1.0f, 1.0f, 1.0f, -1.0f};
  constexpr float kSpin[4] = {-1.0f, 1.0f, -1.0f,
                              1.0f};  // drag torque about z of a clockwise rotor
  Torques t{0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    const float thrust = static_cast<float>(pwm[i]) * static_cast<float>(pwm[i]);
    t.roll += -kY[i] * thrust;
    t.pitch += kX[i] * thrust;
    t.yaw += kSpin[i] * thrust;
  }
  return t;
}

// A value exactly on the edge of the dead band counts as 0: with 100, a torque of 100 gives 0 and
// 101 gives 1.
int sign(float v, float dead) {
  return v > dead ? 1 : (v < -dead ? -1 : 0);
}

// Runs attitude, rates and mixing in that order, since each reads what the one before wrote. The
// expected zeros matter as much as the ones: a swapped diagonal would show up as torque on the
// wrong axis.
TEST_F(Mixing, CommandedRollPitchAndYawTurnTheAirframeTheWayTheLawsExpect) {
  struct Row {
    const char* name;
    float theta_ref, phi_ref, psi_ref;
    int roll, pitch, yaw;
  };
  const Row rows[] = {
      {"nose up", 0.1f, 0.0f, 0.0f, 0, 1, 0},
      {"nose down", -0.1f, 0.0f, 0.0f, 0, -1, 0},
      {"right side down", 0.0f, 0.1f, 0.0f, 1, 0, 0},
      {"left side down", 0.0f, -0.1f, 0.0f, -1, 0, 0},
      {"nose right", 0.0f, 0.0f, 0.05f, 0, 0, 1},
      {"nose left", 0.0f, 0.0f, -0.05f, 0, 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    c_->theta_ref = row.theta_ref;
    c_->phi_ref = row.phi_ref;
    c_->psi_ref = row.psi_ref;
    c_->thrust = 150.0f;
    // For "nose up", 0.1 rad asks for about 0.88 rad/s, and the rate loop turns that into roughly
    // 12 units on each diagonal, raising the front motors and lowering the rear ones.
    control_attitude_loop(c_);
    control_rate_loop(c_);
    control_motor_mixing(c_);
    const Torques t = airframe_torques(c_->motor_pwm);
    constexpr float kDead = 100.0f;  // one PWM unit of differential at hover
    EXPECT_EQ(sign(t.roll, kDead), row.roll) << t.roll;
    EXPECT_EQ(sign(t.pitch, kDead), row.pitch) << t.pitch;
    EXPECT_EQ(sign(t.yaw, kDead), row.yaw) << t.yaw;
  }
}

}  // namespace
