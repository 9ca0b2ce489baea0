/*
 * Checks the attitude estimator on synthetic static frames, then a set of quaternion routines
 * against values worked out by hand. An estimator test builds the accelerations of a resting
 * aircraft, seeds the state from one sample and may then step it through simulated seconds,
 * comparing angles, gyro bias and matrix with the pose it began with. The quaternion is a global
 * that lives outside the state object, so the fixture puts it back to level around each test.
 */
#include "flight/estimation/attitude.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/flight/estimation/est_test_support.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

using est_test::EstimationTest;

constexpr float kPi = std::numbers::pi_v<float>;
constexpr uint16_t kAccAnglesOption = 5;

// The specific force (mg) of an aircraft at rest with this pitch and roll.
void at_rest(float pitch, float roll, float* a) {
  // With x forward and z down, level rest is (0, 0, -1000). Nose up by 0.25 rad gives about (247,
  // 0, -969), and right side down by 0.2 rad gives (0, -199, -980), so a positive roll makes y
  // negative.
  a[0] = 1000.0f * std::sin(pitch);
  a[1] = -1000.0f * std::sin(roll) * std::cos(pitch);
  a[2] = -1000.0f * std::cos(roll) * std::cos(pitch);
}

class Attitude : public EstimationTest {
 protected:
  // Runs seconds of steps on a static frame.
  void hold(float seconds, const float* accs, const float* rates) {
    // The cast drops a fraction of a step, so a run may fall one step short of the time asked.
    const int steps = static_cast<int>(seconds / kEstStepSeconds);
    for (int i = 0; i < steps; ++i) {
      est_update_attitude(&state_, accs, rates, matrix_, kTrims);
    }
  }

  static constexpr float kTrims[3] = {0.0f, 0.0f, 0.0f};
  attitude_state_t state_{};
  float matrix_[9] = {};
};

TEST_F(Attitude, LevelAtRestKeepsTheIdentity) {
  float a[3];
  at_rest(0.0f, 0.0f, a);
  const float rates[3] = {0.0f, 0.0f, 0.0f};
  est_init_attitude(&state_, a, rates);
  hold(5.0f, a, rates);
  EXPECT_FLOAT_EQ(est_attitude_quaternion[0], 1.0f);
  EXPECT_FLOAT_EQ(est_attitude_quaternion[1], 0.0f);
  EXPECT_FLOAT_EQ(est_attitude_quaternion[2], 0.0f);
  EXPECT_FLOAT_EQ(est_attitude_quaternion[3], 0.0f);
  EXPECT_FLOAT_EQ(state_.block.bias[0], 0.0f);
  EXPECT_FLOAT_EQ(state_.theta, 0.0f);
  EXPECT_FLOAT_EQ(state_.phi, 0.0f);
  EXPECT_FLOAT_EQ(matrix_[8], 1.0f);
}

TEST_F(Attitude, ATiltedStaticFrameConvergesWithTheRightSign) {
  const struct {
    const char* name;
    float pitch, roll;
  } rows[] = {{"right side down", 0.0f, 0.2f},
              {"left side down", 0.0f, -0.2f},
              {"nose up", 0.25f, 0.0f},
              {"nose down and rolled right", -0.15f, 0.1f}};
  const float rates[3] = {0.0f, 0.0f, 0.0f};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the global quaternion back to level; otherwise a row would start from the attitude the
    // row before it settled on.
    reset_all();
    float a[3];
    at_rest(row.pitch, row.roll, a);
    est_init_attitude(&state_, a, rates);
    // Until the first update the angles are the accelerometers' own.
    EXPECT_NEAR(state_.theta, row.pitch, 2e-3f);
    EXPECT_NEAR(state_.phi, row.roll, 2e-3f);
    EXPECT_NEAR(state_.theta_acc, row.pitch, 2e-3f);
    EXPECT_NEAR(state_.phi_acc, row.roll, 2e-3f);

    // Then the quaternion, level at load, takes over and moves towards them.
    hold(0.5f, a, rates);
    // Half a second is too short to arrive, so only the direction is checked. Where the true roll
    // is 0 the bound shrinks to 1e-6 rad, which catches a pure pitch leaking into roll.
    EXPECT_LT(std::fabs(state_.phi), std::fabs(row.roll) + 1e-6f);
    EXPECT_GE(state_.phi * row.roll, 0.0f);
    EXPECT_GE(state_.theta * row.pitch, 0.0f);
    // The bias integrator overshoots and settles slowly (about 30 s).
    hold(200.0f, a, rates);
    EXPECT_NEAR(state_.theta, row.pitch, 5e-3f);
    EXPECT_NEAR(state_.phi, row.roll, 5e-3f);
    // For the last row this is cos(-0.15) × cos(0.1) = 0.984.
    EXPECT_NEAR(matrix_[8], std::cos(row.pitch) * std::cos(row.roll), 1e-3f);
    // At zero yaw this entry is -sin(roll) with no pitch factor: about -0.199 for the first row.
    EXPECT_NEAR(matrix_[5], -std::sin(row.roll), 5e-3f);
  }
}

TEST_F(Attitude, AConstantGyroOffsetIsAbsorbedIntoTheBias) {
  float a[3];
  at_rest(0.0f, 0.0f, a);
  // Yaw gets no offset, as gravity on a level aircraft says nothing about heading. The
  // accelerometers contradict the other two rates, and that steady disagreement is what fills the
  // bias.
  const float rates[3] = {0.02f, -0.01f, 0.0f};
  est_init_attitude(&state_, a, rates);
  hold(300.0f, a, rates);
  EXPECT_NEAR(state_.block.bias[0], 0.02f, 5e-4f);
  EXPECT_NEAR(state_.block.bias[1], -0.01f, 5e-4f);
  EXPECT_NEAR(state_.phi, 0.0f, 2e-3f);
  float published[3];
  // Publishing takes the learnt bias off the rates: 0.02 - 0.02 leaves about 0 on x.
  est_publish_gyros(published, rates, &state_);
  EXPECT_NEAR(published[0], 0.0f, 5e-4f);
  EXPECT_NEAR(published[1], 0.0f, 5e-4f);
}

TEST_F(Attitude, UpsideDownRollLiesBeyondAQuarterTurn) {
  const float rates[3] = {0.0f, 0.0f, 0.0f};
  // A positive z force means the aircraft hangs upside down. Roll is the four-quadrant angle of -y
  // and -z: atan2(100, -900) = 3.03 rad, where a plain arctangent of the ratio would give -0.11.
  const float left[3] = {0.0f, -100.0f, 900.0f};
  est_init_attitude(&state_, left, rates);
  EXPECT_GT(state_.phi_acc, kPi / 2);
  EXPECT_LE(state_.phi_acc, kPi);
  const float right[3] = {0.0f, 100.0f, 900.0f};
  est_init_attitude(&state_, right, rates);
  EXPECT_LT(state_.phi_acc, -kPi / 2);
  EXPECT_GE(state_.phi_acc, -kPi);
}

TEST_F(Attitude, ALyingAircraftSaturatesTheNavdataAngles) {
  // Needed first, because seeding the attitude stages the navdata angles that are read back below.
  ASSERT_EQ(navdata_init(), 0);
  const float rates[3] = {0.0f, 0.0f, 0.0f};
  const float on_its_side[3] = {1000.0f, 500.0f, -1.0f};
  est_init_attitude(&state_, on_its_side, rates);
  const float theta = navdata_probe::staged_float(kAccAnglesOption, 4);
  // The bound sits just under 2^31 = 2.147e9 and accepts either sign; a NaN would fail the
  // comparison.
  EXPECT_TRUE(std::fabs(theta) >= 2.1e9f) << theta;
  EXPECT_TRUE(std::isfinite(theta));
}

TEST(Quaternion, HamiltonProductOfTheUnitAxes) {
  const float i[4] = {0, 1, 0, 0};
  const float j[4] = {0, 0, 1, 0};
  float k[4];
  // i times j is k, and swapping the factors flips the sign, so the order of the operands matters.
  quat_multiply(k, i, j);
  EXPECT_FLOAT_EQ(k[0], 0.0f);
  EXPECT_FLOAT_EQ(k[3], 1.0f);
  quat_multiply(k, j, i);
  EXPECT_FLOAT_EQ(k[3], -1.0f);
  float c[4];
  const float q[4] = {0.5f, 0.5f, -0.5f, 0.5f};
  quat_conjugate(c, q);
  float product[4];
  quat_multiply(product, q, c);
  // q has unit length (4 × 0.25 = 1), so its conjugate is its inverse and the product is the
  // identity.
  EXPECT_FLOAT_EQ(product[0], 1.0f);
  EXPECT_FLOAT_EQ(product[1], 0.0f);
}

TEST(Quaternion, NormalisingATinyQuaternionZeroesIt) {
  // The length is about 1.4e-8. The routine zeroes such a quaternion and returns 0, so a caller
  // can tell that no rotation is left in it.
  float q[4] = {1e-8f, 0.0f, 0.0f, 1e-8f};
  EXPECT_EQ(quat_normalise(q), 0);
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_EQ(q[3], 0.0f);
  float r[4] = {2.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(quat_normalise(r), 1);
  EXPECT_FLOAT_EQ(r[0], 1.0f);
}

TEST(Quaternion, AVerticalPitchGivesAQuarterTurnNotNaN) {
  // 2(wy - xz) rounds to just above 1.
  const float q[4] = {0.7071068f, 0.0f, 0.7071068f, 0.0f};
  float euler[3];
  // The arcsine of a value above 1 is NaN, so the argument has to be limited before the angle is
  // taken.
  quat_to_euler(euler, q);
  EXPECT_FLOAT_EQ(euler[1], kPi / 2);
}

TEST(Quaternion, EulerAnglesOfARollAboutX) {
  const float half = 0.15f;
  const float q[4] = {std::cos(half), std::sin(half), 0.0f, 0.0f};
  float euler[3];
  quat_to_euler(euler, q);
  EXPECT_NEAR(euler[0], 0.3f, 1e-6f);
  EXPECT_NEAR(euler[1], 0.0f, 1e-6f);
  float m[9];
  quat_to_matrix(m, q);
  float expected[9];
  // Roll is the second argument here, whereas it is the first element of euler.
  quat_matrix_from_angles(0.0f, 0.3f, expected);
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(m[k], expected[k], 1e-6f) << k;
  }
}

}  // namespace
