/*
 * Steps the velocity estimation by hand and compares its speeds, accelerometer trims and trust
 * counter with values worked out beside each test. The fixture puts the control state, the
 * estimation links and the velocity state back to a known start, then each test writes a camera
 * speed into the vision record and calls the indoor observer, the outdoor observer or the full
 * update. Inputs persist between steps, so a loop repeats the same measurement until the test
 * changes it. Configuration and tuning changes show up in the drag gains only after another reset.
 */
#include "flight/estimation/velocity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/flight/estimation/est_test_support.h"

namespace {

using est_test::EstimationTest;

// Kept at file level because the link below is a plain function pointer and has no argument
// through which it could reach a fixture member.
state_machine_t g_control{};
const state_machine_t* control_machine() {
  return &g_control;
}
constexpr est_links_t kControlLinks{nullptr, nullptr, nullptr, control_machine, nullptr, nullptr};

class Velocity : public EstimationTest {
 protected:
  void SetUp() override {
    EstimationTest::SetUp();
    g_control = state_machine_t{};
    g_control.state = 3;  // flying
    est_set_links(&kControlLinks);
    set_flying(true);
    est_velocity_reset();
  }

  // Writes straight into the vision record. The speed stays there even with valid at 0, so a test
  // can show that a stale value is not used.
  static void camera(float x, float y, int32_t valid) {
    velocity_estimate_t* vision = kelvane_get_vision_record();
    vision->published_speed[0] = x;
    vision->published_speed[1] = y;
    vision->valid = valid;
  }

  float trims_[3] = {0.0f, 0.0f, 0.0f};
};

// The airframe that the observer assumes: the tilt accelerates it, the drag
// slows it, and the accelerometers feel the drag alone.
struct drag_airframe_t {
  float vx;
  float vy;
  // One explicit Euler step: the drag on the right-hand side is that of the old speed. The time
  // constants are 1/0.6 = 1.7 s forward and 1/0.8 = 1.25 s sideways, so 3 s bring the airframe
  // most of the way to its steady speed.
  void step(float pitch, float roll) {
    vx += kEstStepSeconds * (-kGravityMm * std::sin(pitch) - 0.6f * vx);
    vy += kEstStepSeconds * (kGravityMm * std::sin(roll) - 0.8f * vy);
  }
  float ax() const { return -0.6f * vx; }
  float ay() const { return -0.8f * vy; }
};

TEST_F(Velocity, IndoorObserverTracksAConstantDragAirframe) {
  const struct {
    const char* name;
    float pitch, roll;
    float start_x, start_y;
  } rows[] = {{"nose down, from rest", -0.03f, 0.0f, 0.0f, 0.0f},
              {"rolled left, moving right", 0.0f, -0.02f, 0.0f, 400.0f},
              {"level, coasting", 0.0f, 0.0f, 800.0f, -300.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    est_velocity_reset();
    // The observer was just reset to zero while the airframe may already move at 400 or 800 mm/s,
    // so these rows also check that a wrong start is forgotten. The 2 mm/s in the tolerance
    // matters once coasting has brought the true speed down.
    drag_airframe_t airframe{row.start_x, row.start_y};
    float v[2] = {};
    for (int i = 0; i < 600; ++i) {  // 3 s
      airframe.step(row.pitch, row.roll);
      est_velocity_fuse_vision(airframe.ax(), airframe.ay(), v, row.pitch, row.roll, 0.0f, trims_);
    }
    EXPECT_NEAR(v[0], airframe.vx, 0.01f * std::fabs(airframe.vx) + 2.0f);
    EXPECT_NEAR(v[1], airframe.vy, 0.01f * std::fabs(airframe.vy) + 2.0f);
    // The tilt sets the direction: nose down goes forward, right side down right.
    if (row.pitch != 0.0f) {
      // Pitch and forward speed must have opposite signs: a pitch of -0.03 needs v[0] above 0.
      // Rows without pitch would give a product of 0, hence the condition.
      EXPECT_GT(v[0] * -row.pitch, 0.0f);
    }
  }
}

TEST_F(Velocity, WithoutACameraTheTrimsStay) {
  // The speed is far from the estimate on purpose: if the invalid record were used, the trims
  // would move.
  camera(500.0f, 500.0f, 0);
  trims_[0] = 12.0f;
  trims_[1] = -7.0f;
  float v[2];
  for (int i = 0; i < 100; ++i) {
    est_velocity_fuse_vision(0.0f, 0.0f, v, 0.0f, 0.0f, 0.0f, trims_);
  }
  EXPECT_NEAR(trims_[0], 12.0f, 1e-4f);
  EXPECT_NEAR(trims_[1], -7.0f, 1e-4f);
  EXPECT_EQ(est_velocity_state.consistency, 0u);
}

TEST_F(Velocity, TheFirstConsistentCameraSpeedSetsTheBiasesToTheResidual) {
  camera(100.0f, -50.0f, 1);
  float v[2];
  // Level attitude keeps gravity out of the residual. Pure drag would give an acceleration of
  // minus drag times speed, so whatever is left of drag × camera speed + acceleration counts as
  // bias.
  est_velocity_fuse_vision(-30.0f, 10.0f, v, 0.0f, 0.0f, 0.0f, trims_);
  EXPECT_EQ(est_velocity_state.consistency, 1u);
  // 0.6 × 100 − 30 and 0.8 × (−50) + 10, in mm/s², as mg.
  EXPECT_FLOAT_EQ(trims_[0], 30.0f / kMgToMmS2);
  EXPECT_FLOAT_EQ(trims_[1], -30.0f / kMgToMmS2);
}

TEST_F(Velocity, AfterTrustIsBuiltACameraFarFromTheEstimateIsIgnored) {
  const struct {
    float camera_x;
    bool used;
  } rows[] = {{300.0f, false}, {299.0f, true}, {-300.0f, false}};
  // The estimate is 0 after each reset, so camera_x is also the distance from it. 300 is already
  // too far and 299 is not; -300 shows that the sign makes no difference.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.camera_x);
    est_velocity_reset();
    // Set by hand to skip the steps that would build the trust. A refused camera speed leaves the
    // counter where it is instead of clearing it.
    est_velocity_state.consistency = kVisionTrustSteps;
    trims_[0] = trims_[1] = 0.0f;
    camera(row.camera_x, 0.0f, 1);
    float v[2];
    est_velocity_fuse_vision(0.0f, 0.0f, v, 0.0f, 0.0f, 0.0f, trims_);
    EXPECT_EQ(est_velocity_state.consistency, row.used ? kVisionTrustSteps + 1 : kVisionTrustSteps);
    EXPECT_EQ(trims_[0] != 0.0f, row.used);
    // The camera's pull of 20/s, and the new bias through the accelerometer term.
    const float bias = trims_[0] * kMgToMmS2;
    // For 299 mm/s the camera part is 0.005 s × 20/s × 299 = 29.9 mm/s; the bias part is added
    // because the trim changes within the same step.
    const float expected =
        row.used ? kEstStepSeconds * (kVisionGain * row.camera_x + kAccelerometerGain * bias)
                 : 0.0f;
    EXPECT_NEAR(v[0], expected, 1e-3f);
  }
}

TEST_F(Velocity, LevelFlightAtRestStaysAtZero) {
  camera(0.0f, 0.0f, 1);
  // One g on z, which balances gravity in level attitude. A mismatch would add up over the 400
  // steps and show in the vertical speed.
  const float accs[3] = {0.0f, 0.0f, -1000.0f};
  float matrix[9];
  quat_matrix_from_angles(0.0f, 0.0f, matrix);
  const float angles[3] = {0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 400; ++i) {
    est_velocity_update(accs, matrix, angles, trims_);
  }
  EXPECT_EQ(kelvane_get_velocity_aux()[0], 0.0f);
  EXPECT_EQ(kelvane_get_velocity_aux()[1], 0.0f);
  EXPECT_EQ(kelvane_get_velocity()[0], 0.0f);
  EXPECT_NEAR(kelvane_get_velocity()[2], 0.0f, 1e-3f);
}

TEST_F(Velocity, OnTheGroundTiltedTheCameraIsUsedWithoutAdaptingTrims) {
  g_control.state = kEstCtrlLanded;
  camera(200.0f, 0.0f, 1);
  float v[2];
  // The roll of 0.3 rad acts on the sideways axis, so the forward speed checked below comes from
  // the camera alone.
  est_velocity_fuse_vision(0.0f, 0.0f, v, 0.0f, 0.3f, 0.0f, trims_);
  EXPECT_EQ(est_velocity_state.consistency, 0u);
  EXPECT_FLOAT_EQ(trims_[0], 0.0f);
  EXPECT_NEAR(v[0], kEstStepSeconds * kVisionGain * 200.0f, 1e-3f);
}

TEST_F(Velocity, AlmostOnItsSideNoLevelledVelocityIsMade) {
  // Set beforehand, so that the check below proves the update cleared the bit.
  kelvane_state_set(STATE_CAMERA_VELOCITY, 1);
  const float accs[3] = {0.0f, -980.0f, -200.0f};
  float matrix[9];
  quat_matrix_from_angles(0.0f, 1.4f, matrix);  // R[2][2] = cos 1.4 = 0.17
  const float angles[3] = {0.0f, 1.4f, 0.0f};
  est_velocity_update(accs, matrix, angles, trims_);
  EXPECT_EQ(kelvane_state_test(STATE_CAMERA_VELOCITY), 0);
  EXPECT_EQ(kelvane_get_velocity()[0], 0.0f);
  EXPECT_EQ(kelvane_get_velocity()[1], 0.0f);
}

TEST_F(Velocity, OutdoorsAHundredStepsWithoutCameraDropTheCameraBit) {
  config_record.outdoor = 1;
  camera(0.0f, 0.0f, 1);
  float v[2];
  est_velocity_from_vision(0.0f, 0.0f, v);
  ASSERT_EQ(kelvane_state_test(STATE_CAMERA_VELOCITY), 1);
  // The record keeps 300 mm/s while invalid, which lets the last check tell a speed counted as 0
  // from a stale one.
  camera(300.0f, 0.0f, 0);
  for (int i = 0; i < kOutdoorInvalidSteps; ++i) {
    est_velocity_from_vision(0.0f, 0.0f, v);
    ASSERT_EQ(kelvane_state_test(STATE_CAMERA_VELOCITY), 1) << "step " << i;
  }
  // One step beyond the allowed run of invalid ones: the loop above used up the allowance with the
  // bit still set.
  est_velocity_from_vision(0.0f, 0.0f, v);
  EXPECT_EQ(kelvane_state_test(STATE_CAMERA_VELOCITY), 0);
  EXPECT_EQ(v[0], 0.0f) << "an invalid camera speed counts as 0";
}

TEST_F(Velocity, OutdoorsTheObserverIntegratesTowardsTheCamera) {
  camera(500.0f, -200.0f, 1);
  float v[2] = {};
  for (int i = 0; i < 6000; ++i) {  // its slow mode takes about 5 s
    est_velocity_from_vision(0.0f, 0.0f, v);
  }
  EXPECT_NEAR(v[0], 500.0f, 5.0f);
  EXPECT_NEAR(v[1], -200.0f, 5.0f);
}

TEST_F(Velocity, ResetZeroesThePublishedVelocities) {
  camera(500.0f, 0.0f, 1);
  float v[2];
  for (int i = 0; i < 50; ++i) {
    est_velocity_fuse_vision(0.0f, 0.0f, v, 0.0f, 0.0f, 0.0f, trims_);
  }
  // Guards the test itself: without a speed to clear, the zeros after the reset would prove
  // nothing.
  ASSERT_NE(est_velocity_state.vx, 0.0f);
  est_velocity_reset();
  EXPECT_EQ(est_velocity_state.vx, 0.0f);
  EXPECT_EQ(kelvane_get_velocity()[0], 0.0f);
  EXPECT_FLOAT_EQ(est_velocity_state.drag[0], 0.6f);
  EXPECT_FLOAT_EQ(est_velocity_state.drag[1], 0.8f);
}

TEST_F(Velocity, DragGainsArePassedAsDataPerHull) {
  // All four gains differ, so swapping the hulls or the axes would fail a check.
  est_tuning_t older = kEstTuning;
  older.drag_with_shell[0] = 0.86f;
  older.drag_with_shell[1] = 1.2f;
  older.drag_without_shell[0] = 0.7f;
  older.drag_without_shell[1] = 1.05f;
  est_set_tuning(&older);
  config_record.flight_without_shell = 1;
  // The reset is what picks the gains, so the hull setting has to be written before it.
  est_velocity_reset();
  EXPECT_FLOAT_EQ(est_velocity_state.drag[0], 0.7f);
  EXPECT_FLOAT_EQ(est_velocity_state.drag[1], 1.05f);
  config_record.flight_without_shell = 0;
  est_velocity_reset();
  EXPECT_FLOAT_EQ(est_velocity_state.drag[0], 0.86f);
  EXPECT_FLOAT_EQ(est_velocity_state.drag[1], 1.2f);
}

}  // namespace
