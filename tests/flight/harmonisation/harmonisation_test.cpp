#include "flight/harmonisation/harmonisation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "flight/state/kelvane_state.h"

namespace {

void set_levelled_velocity(float vx, float vy) {
  kelvane_set_velocity({0.0f, 0.0f, 0.0f}, {vx, vy, 0.0f});
}

// The unit vector that the rotation of the angles (a, b) brings onto the
// vertical: the third row of that rotation.
void tilted_gravity(double a, double b, float* u) {
  u[0] = static_cast<float>(std::sin(a) * std::cos(b));
  u[1] = static_cast<float>(std::sin(b));
  u[2] = static_cast<float>(std::cos(a) * std::cos(b));
}

// m brings u onto the vertical (0, 0, 1) within the tolerance.
void expect_levels(const float* m, const float* u, float tolerance) {
  float levelled[3];
  for (int r = 0; r < 3; ++r) {
    levelled[r] = m[3 * r] * u[0] + m[3 * r + 1] * u[1] + m[3 * r + 2] * u[2];
  }
  EXPECT_NEAR(levelled[0], 0.0f, tolerance);
  EXPECT_NEAR(levelled[1], 0.0f, tolerance);
  EXPECT_NEAR(levelled[2], 1.0f, tolerance);
}

class Harmonisation : public ::testing::Test {
 protected:
  void SetUp() override {
    set_levelled_velocity(0.0f, 0.0f);
    ASSERT_EQ(harmonisation_alloc(), 0);
    // Identity calibration unless a test sets its own.
    input_ = harmonisation_sample_input_t{};
    input_.gains[0] = input_.gains[4] = input_.gains[8] = 1.0f;
  }
  void TearDown() override { set_levelled_velocity(0.0f, 0.0f); }

  // Adds `count` samples of the raw vector; the results of all but the last.
  int add(const float* raw, int count) {
    int result = 0;
    for (int i = 0; i < count; ++i) {
      result = harmonisation_add_sample(raw, &input_);
      if (i + 1 < count && result != -1) {
        ADD_FAILURE() << "sample " << i << " gave " << result;
      }
    }
    return result;
  }

  harmonisation_sample_input_t input_{};
};

TEST(HarmonisationMatrix, ZeroAnglesGiveTheIdentity) {
  const float s[2] = {0.0f, 0.0f};
  float m[9];
  harmonisation_matrix_from_angles(m, s);
  EXPECT_THAT(m, ::testing::ElementsAre(1, 0, 0, 0, 1, 0, 0, 0, 1));
}

TEST(HarmonisationMatrix, IsARotationThatLevelsItsOwnTilt) {
  const double a = 0.08;
  const double b = -0.05;
  const float s[2] = {static_cast<float>(std::sin(a)), static_cast<float>(std::sin(b))};
  float m[9];
  harmonisation_matrix_from_angles(m, s);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float dot =
          m[3 * i] * m[3 * j] + m[3 * i + 1] * m[3 * j + 1] + m[3 * i + 2] * m[3 * j + 2];
      EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-6f) << i << "," << j;
    }
  }
  float u[3];
  tilted_gravity(a, b, u);
  expect_levels(m, u, 1e-6f);
}

TEST_F(Harmonisation, CollectsSixThousandSamplesThenWakesTheWorker) {
  const float raw[3] = {10.0f, -20.0f, 1000.0f};
  EXPECT_EQ(add(raw, kHarmonisationSampleCount), -1);
  EXPECT_EQ(harmonisation_sample_count(), kHarmonisationSampleCount);
  EXPECT_THAT(input_.scaled, ::testing::ElementsAre(0.01f, -0.02f, 1.0f));
  // The worker is not in the flight program's table: the look-up says so and
  // the resume does nothing, but the collection reports its end.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(harmonisation_add_sample(raw, &input_), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("Thread compute_harmonisation is not in thread_table_entry_t"));
  EXPECT_EQ(harmonisation_sample_count(), kHarmonisationSampleCount);
}

TEST_F(Harmonisation, MovingAircraftRestartsTheCollection) {
  const float raw[3] = {0.0f, 0.0f, 1000.0f};
  // 1001 mm/s summed: the 200th sample passes the limit, the 199th does not.
  set_levelled_velocity(600.6f, 800.8f);
  EXPECT_EQ(add(raw, 199), -1);
  EXPECT_EQ(harmonisation_sample_count(), 199);
  EXPECT_EQ(harmonisation_add_sample(raw, &input_), -1);
  EXPECT_EQ(harmonisation_sample_count(), 0);
  // The sums start again from zero with the collection.
  set_levelled_velocity(0.0f, 0.0f);
  EXPECT_EQ(add(raw, 10), -1);
  EXPECT_EQ(harmonisation_sample_count(), 10);
}

TEST_F(Harmonisation, ResultAppearsOnlyAfterAComputationAndAllocForgetsIt) {
  float out[9];
  EXPECT_EQ(harmonisation_get_result(out), -1);
  const float raw[3] = {0.0f, 0.0f, 1000.0f};
  add(raw, kHarmonisationSampleCount);
  EXPECT_EQ(harmonisation_get_result(out), -1);
  ::testing::internal::CaptureStdout();
  harmonisation_compute();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("Harmonisation done"));
  ASSERT_EQ(harmonisation_get_result(out), 0);
  // A level vector needs no correction.
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(out[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
  }
  ASSERT_EQ(harmonisation_alloc(), 0);
  EXPECT_EQ(harmonisation_get_result(out), -1);
}

TEST_F(Harmonisation, WorkerFindsTheRotationOfACalibratedTiltedVector) {
  // The sensor reads gravity through gains and an offset; the calibrated
  // vector is tilted by (0.06, -0.04) rad with a little noise.
  input_.gains[0] = 2.0f;
  input_.gains[4] = -1.0f;
  input_.gains[8] = 0.5f;
  input_.offset[0] = 0.25f;
  input_.offset[1] = -0.5f;
  input_.offset[2] = 0.125f;
  float u[3];
  tilted_gravity(0.06, -0.04, u);
  uint32_t seed = 12345;
  for (int i = 0; i < kHarmonisationSampleCount; ++i) {
    seed = seed * 1103515245u + 12345u;
    const float noise = (static_cast<float>((seed >> 16) % 2001) - 1000.0f) * 1e-6f;
    const float raw[3] = {(u[0] + noise - input_.offset[0]) / 2.0f * 1000.0f,
                          (u[1] - noise - input_.offset[1]) / -1.0f * 1000.0f,
                          (u[2] - input_.offset[2]) / 0.5f * 1000.0f};
    ASSERT_EQ(harmonisation_add_sample(raw, &input_), -1) << i;
  }
  ::testing::internal::CaptureStdout();
  harmonisation_compute();
  ::testing::internal::GetCapturedStdout();
  float m[9];
  ASSERT_EQ(harmonisation_get_result(m), 0);
  expect_levels(m, u, 2e-4f);
}

TEST(HarmonisationWorker, StopsWhenItCannotBeParked) {
  // Outside the OS layer's threads the worker has no suspend to wait in.
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  harmonisation_thread_body(nullptr);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  SUCCEED();
}

}  // namespace
