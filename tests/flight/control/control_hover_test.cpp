// The hover loop and the braking trajectory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/flight/control/control_fixture.h"

namespace {

constexpr float kKp = 8000.0f / 32768.0f / 1000.0f;  // rad per mm/s
constexpr float kKi = 8000.0f / 32768.0f / 1000.0f;
constexpr float kCorrectionMax = 0.2617994f;

class Hover : public ControlFixture {
 protected:
  void velocity(float vx, float vy) {
    kelvane_state_record.velocity[0] = vx;
    kelvane_state_record.velocity[1] = vy;
  }
  void body_velocity(float vx, float vy) {
    kelvane_state_record.velocity_aux[0] = vx;
    kelvane_state_record.velocity_aux[1] = vy;
  }
  void tag_at_distance(float distance) {
    tags_.count = 1;
    tags_.distance[0] = distance;
    kelvane_state_record.detection_record = &tags_;
  }
  color_tag_result_t tags_{};
};

// Drifting forward and right, the corrections tilt the nose up and the left
// side down.
TEST_F(Hover, VelocityGivesOpposingCorrections) {
  velocity(200.0f, 100.0f);
  control_hover_loop(c_);
  EXPECT_FLOAT_EQ(c_->hover_int_theta, kKi * 200.0f * 0.005f);
  EXPECT_FLOAT_EQ(c_->hover_int_phi, -kKi * 100.0f * 0.005f);
  EXPECT_FLOAT_EQ(c_->hover_theta, c_->hover_int_theta + kKp * 200.0f);
  EXPECT_FLOAT_EQ(c_->hover_phi, c_->hover_int_phi - kKp * 100.0f);
  EXPECT_GT(c_->hover_theta, 0.0f);
  EXPECT_LT(c_->hover_phi, 0.0f);

  // While the braking flies the integrators rest at 0.
  c_->braking_time = 0.1f;
  control_hover_loop(c_);
  EXPECT_EQ(c_->hover_int_theta, 0.0f);
  EXPECT_EQ(c_->hover_int_phi, 0.0f);
  EXPECT_FLOAT_EQ(c_->hover_theta, kKp * 200.0f);
}

TEST_F(Hover, EachCorrectionIsLimitedTo15DegreesAlongItsDirection) {
  const float v = 0.2f / kKp;  // a proportional correction of 0.2 on each axis
  velocity(v, -v);
  c_->hover_int_theta = 0.2f;
  c_->hover_int_phi = 0.2f;
  control_hover_loop(c_);
  EXPECT_NEAR(std::hypot(c_->hover_int_theta, c_->hover_int_phi), kCorrectionMax, 1e-6f);
  const float p_theta = c_->hover_theta - c_->hover_int_theta;
  const float p_phi = c_->hover_phi - c_->hover_int_phi;
  EXPECT_NEAR(std::hypot(p_theta, p_phi), kCorrectionMax, 1e-6f);
  EXPECT_NEAR(p_theta, p_phi, 1e-6f);
}

TEST_F(Hover, FollowsATagAtItsDistanceOnlyInAutonomousFlight) {
  struct Row {
    bool autonomous;
    float distance;
    float target;  // before the low-pass, mm/s
  };
  const Row rows[] = {{true, 150.0f, 0.0f}, {true, 350.0f, 1000.0f}, {false, 350.0f, 0.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.distance);
    SetUp();
    config_record.autonomous_flight = row.autonomous ? 1 : 0;
    tag_at_distance(row.distance);
    control_hover_loop(c_);
    const float vt = 0.015466291f * row.target;
    EXPECT_FLOAT_EQ(c_->hover_theta, -kKi * vt * 0.005f - kKp * vt);
  }
}

class Braking : public Hover {
 protected:
  // Runs the braking as the hover-entry state does; returns the references.
  std::vector<std::pair<float, float>> run(int steps) {
    std::vector<std::pair<float, float>> refs;
    for (int i = 0; i < steps; ++i) {
      control_hover_trajectory(c_);
      refs.emplace_back(c_->theta_ref, c_->phi_ref);
      c_->braking_time += kControlStepSeconds;
    }
    return refs;
  }
};

TEST_F(Braking, StillAircraftGetsLevelReferencesThroughout) {
  c_->hover_theta = 0.1f;
  c_->hover_phi = 0.1f;
  for (const auto& [theta, phi] : run(300)) {
    ASSERT_EQ(theta, 0.0f);
    ASSERT_EQ(phi, 0.0f);
  }
  EXPECT_EQ(c_->hover_theta, 0.0f);
  EXPECT_EQ(c_->hover_phi, 0.0f);
}

// Forward and right motion is braked nose up and left side down, the
// references fading towards the end of the braking; an axis whose motion
// has reversed, or whose time is up, is left level.
TEST_F(Braking, BrakesAgainstTheMotionAndStopsOnReversalOrAtTheEnd) {
  body_velocity(1000.0f, 800.0f);
  const auto refs = run(320);
  EXPECT_GT(refs[0].first, 0.0f);
  EXPECT_LT(refs[0].second, 0.0f);
  EXPECT_NE(refs[150].first, 0.0f);
  // Past the duration of 1.5 s (300 steps).
  EXPECT_EQ(refs[310].first, 0.0f);
  EXPECT_EQ(refs[310].second, 0.0f);

  SetUp();
  body_velocity(1000.0f, 800.0f);
  run(10);
  body_velocity(-5.0f, 800.0f);
  run(1);
  EXPECT_EQ(c_->theta_ref, 0.0f);
  EXPECT_LT(c_->phi_ref, 0.0f);
}

TEST_F(Braking, UnbelievableVelocityIsPlannedAs5MetresPerSecond) {
  struct Row {
    float body;  // mm/s
    float planned;
  };
  const Row rows[] = {{12000.0f, 5.0f}, {-12000.0f, -5.0f}, {9000.0f, 9.0f}, {10000.0f, 10.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    SetUp();
    body_velocity(row.body, row.body);
    control_hover_trajectory(c_);
    EXPECT_FLOAT_EQ(control_braking_plan.vx, row.planned);
    EXPECT_FLOAT_EQ(control_braking_plan.vy, row.planned);
    EXPECT_FLOAT_EQ(control_braking_plan.bx, row.planned / (1.5f * 1.5f * 1.5f));
  }
}

// At the start of a braking from 1 m/s with level attitude the profile's
// position term g0 is 0 and the others follow from the cubic.
TEST_F(Braking, FirstReferenceMatchesTheCubicProfile) {
  body_velocity(1000.0f, 0.0f);
  control_hover_trajectory(c_);
  const float tb = 1.5f;
  const float k = 1.0f / (tb * tb * tb);
  const float ax = -(0.6f - 3.0f / tb) * k;
  const float c = k;
  const float p1 = -3.0f * c * tb * tb + ax * tb * tb * tb;
  const float p2 = 6.0f * c * tb - 6.0f * ax * tb * tb;
  const float p3 = 18.0f * ax * tb - 6.0f * c;
  const float g1 = (0.6f * p1 + p2) / -9.81f;
  const float g2 = (0.6f * p2 + p3) / -9.81f;
  EXPECT_NEAR(c_->theta_ref, (g2 + 4.3f * g1) / 60.86f, 1e-5f);
  EXPECT_EQ(c_->phi_ref, 0.0f);

  SetUp();
  config_record.flight_without_shell = 1;
  body_velocity(1000.0f, 0.0f);
  control_hover_trajectory(c_);
  EXPECT_NEAR(c_->theta_ref, (g2 + 7.98f * g1) / 84.0f, 1e-5f);
}

TEST_F(Hover, ControlStepReportsAPwmFrameThatCannotBeSent) {
  ::testing::internal::CaptureStdout();
  control_step(c_, 1, 3, 0, 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Break Me!\n"), std::string::npos);
}

}  // namespace
