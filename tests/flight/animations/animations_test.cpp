/*
 * Checks the animation generator, mostly by stepping it and reading its outputs. anim_start stores
 * a type and a duration, anim_generate advances by one step, and the getters return the angles,
 * yaw rate and vertical speed of that step. Tests compress the outputs into runs of equal values
 * and compare whole traces, or look at the duration and the counts directly. The generator's state
 * is global and carries over from one start to the next, so the fixture clears it with a
 * zero-duration start followed by one step.
 */
#include "flight/animations/animations.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "flight/state/kelvane_state.h"

namespace {

// Angles in radians and rates in radians per second, written to the float the generator yields,
// because the traces compare with ==.
constexpr float kDeg30 = 0.5235988f;
constexpr float kDeg20 = 0.3490658f;
constexpr float kRate200 = 3.4906585f;
constexpr float kRate400 = 6.981317f;

// A run of equal values of one output over consecutive steps.
struct run_t {
  float value;
  int count;
  bool operator==(const run_t&) const = default;
};

void PrintTo(const run_t& run, std::ostream* out) {
  *out << run.value << " x" << run.count;
}

struct trace_t {
  std::vector<run_t> pitch;
  std::vector<run_t> roll;
  std::vector<run_t> yaw;
  std::vector<run_t> vz;
};

// Grows the last run or opens a new one: 0.5, 0.5, 0 becomes 0.5 x2, 0 x1. Negative zero equals
// zero here and joins its run.
void append(std::vector<run_t>& runs, float value) {
  if (!runs.empty() && runs.back().value == value) {
    runs.back().count += 1;
  } else {
    runs.push_back({value, 1});
  }
}

class AnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero duration clears every count and output at the next step.
    anim_start(0, 0);
    anim_generate();
    // High enough for the descending spin to descend; the tests that stop it go down to 250 or
    // 200.
    kelvane_state_record.ultrasound_raw = 1000;
  }

  static trace_t run(int steps) {
    trace_t trace;
    for (int i = 0; i < steps; ++i) {
      anim_generate();
      append(trace.pitch, anim_get_angle0());
      append(trace.roll, anim_get_angle1());
      append(trace.yaw, anim_get_yaw_rate());
      append(trace.vz, anim_get_vz());
    }
    return trace;
  }
};

// The counts in each list have to add up to steps, as 19 + 20 + 21 = 60 for a flip.
struct profile_case_t {
  std::string name;
  int32_t type;
  int32_t duration;
  int steps;
  std::vector<run_t> pitch;
  std::vector<run_t> roll;
  std::vector<run_t> yaw;
  std::vector<run_t> vz;
};

void PrintTo(const profile_case_t& c, std::ostream* out) {
  *out << c.name;
}

class AnimationProfileTest : public AnimationTest,
                             public ::testing::WithParamInterface<profile_case_t> {};

TEST_P(AnimationProfileTest, GivesTheOffsetsOfItsProfileOverTime) {
  const profile_case_t& c = GetParam();
  anim_start(c.type, c.duration);
  // Duration 1 allows the spin 1 x 200 = 200 steps; the 220 traced ones therefore also show the
  // zeros that follow.
  const trace_t trace = run(c.steps);
  EXPECT_EQ(trace.pitch, c.pitch);
  EXPECT_EQ(trace.roll, c.roll);
  EXPECT_EQ(trace.yaw, c.yaw);
  EXPECT_EQ(trace.vz, c.vz);
}

// Flips: 19 steps one way, 20 the other, one step at 0 that ends the
// animation, then the clearing step and zeros.
INSTANTIATE_TEST_SUITE_P(
    Profiles, AnimationProfileTest,
    ::testing::Values(
        profile_case_t{"RollFlipLeftFirst",
                       0,
                       1,
                       60,
                       {{0, 60}},
                       {{-kDeg30, 19}, {kDeg30, 20}, {0, 21}},
                       {{0, 60}},
                       {{0, 60}}},
        profile_case_t{"RollFlipRightFirst",
                       1,
                       1,
                       60,
                       {{0, 60}},
                       {{kDeg30, 19}, {-kDeg30, 20}, {0, 21}},
                       {{0, 60}},
                       {{0, 60}}},
        profile_case_t{"PitchFlipDownFirst",
                       2,
                       1,
                       60,
                       {{-kDeg30, 19}, {kDeg30, 20}, {0, 21}},
                       {{0, 60}},
                       {{0, 60}},
                       {{0, 60}}},
        profile_case_t{"PitchFlipUpFirst",
                       3,
                       1,
                       60,
                       {{kDeg30, 19}, {-kDeg30, 20}, {0, 21}},
                       {{0, 60}},
                       {{0, 60}},
                       {{0, 60}}},
        // Nose turns: a quarter second nose down while turning one way and back.
        profile_case_t{"NoseTurnRightThenLeft",
                       4,
                       1,
                       80,
                       {{kDeg20, 50}, {0, 30}},
                       {{0, 80}},
                       {{kRate200, 24}, {-kRate200, 25}, {0, 31}},
                       {{0, 80}}},
        profile_case_t{"NoseTurnLeftThenRight",
                       5,
                       1,
                       80,
                       {{kDeg20, 50}, {0, 30}},
                       {{0, 80}},
                       {{-kRate200, 24}, {kRate200, 25}, {0, 31}},
                       {{0, 80}}},
        // The spin turns for the duration less its last step.
        profile_case_t{
            "Spin", 6, 1, 220, {{0, 220}}, {{0, 220}}, {{kRate400, 199}, {0, 21}}, {{0, 220}}},
        profile_case_t{"SpinDescending",
                       7,
                       1,
                       220,
                       {{0, 220}},
                       {{0, 220}},
                       {{kRate400, 199}, {0, 21}},
                       {{-500.0f, 200}, {0, 20}}},
        // The shake swings with a period of 15 steps: 7 right, 8 left.
        profile_case_t{"Shake",
                       8,
                       1,
                       50,
                       {{0, 50}},
                       {{0, 50}},
                       {{kRate200, 7},
                        {-kRate200, 8},
                        {kRate200, 7},
                        {-kRate200, 8},
                        {kRate200, 7},
                        {-kRate200, 8},
                        {kRate200, 5}},
                       {{0, 50}}},
        profile_case_t{
            "UnknownTypeGivesNothing", 9, 2, 410, {{0, 410}}, {{0, 410}}, {{0, 410}}, {{0, 410}}},
        profile_case_t{
            "NegativeTypeGivesNothing", -1, 1, 10, {{0, 10}}, {{0, 10}}, {{0, 10}}, {{0, 10}}}),
    [](const ::testing::TestParamInfo<profile_case_t>& param) { return param.param.name; });

TEST_F(AnimationTest, UnknownTypeRunsForItsDurationOnly) {
  anim_start(9, 2);
  // 2 x 200 steps leave the duration standing; step 401 is the one that clears it.
  run(400);
  EXPECT_EQ(anim_get_duration(), 2);
  run(1);
  EXPECT_EQ(anim_get_duration(), 0);
  EXPECT_EQ(anim_get_type(), 9);  // the type stays
}

TEST_F(AnimationTest, FlipEndsByItselfAndClearsItsDuration) {
  anim_start(1, 5);
  // 19 + 20 steps of tilt and the one at 0 that ends the flip, far short of the 1000 steps that
  // duration 5 would allow.
  run(40);
  EXPECT_EQ(anim_get_duration(), 0);
  EXPECT_EQ(anim_get_type(), 1);
}

TEST_F(AnimationTest, ZeroDurationClearsTheOutputsAtTheNextStep) {
  anim_start(6, 3);
  run(10);
  ASSERT_EQ(anim_get_yaw_rate(), kRate400);
  // The landing stops a running animation this way.
  anim_start(anim_get_type(), 0);
  run(1);
  EXPECT_EQ(anim_get_yaw_rate(), 0.0f);
  // Step count and phase go back to 0 too, which matters to the next start, since anim_start
  // itself leaves them alone.
  EXPECT_EQ(anim_state.steps, 0);
  EXPECT_EQ(anim_state.phase, 0);
}

TEST_F(AnimationTest, NewStartWhileRunningCarriesTheCountsOn) {
  anim_start(0, 1);
  run(10);
  anim_start(2, 1);
  const trace_t trace = run(40);
  // Ten of the 19 first steps were used up by the roll flip, so the pitch flip has 9 left, then
  // its 20, then 11 at 0.
  EXPECT_EQ(trace.pitch, (std::vector<run_t>{{-kDeg30, 9}, {kDeg30, 20}, {0, 11}}));
}

TEST_F(AnimationTest, DescentStopsForGoodOnceTheFloorIsReached) {
  anim_start(7, 1);
  run(10);
  EXPECT_EQ(anim_get_vz(), -500.0f);
  kelvane_state_record.ultrasound_raw = 250;
  run(1);
  EXPECT_EQ(anim_get_vz(), 0.0f);
  // Rising again must not resume the descent: the stop is remembered, and the 20 steps stay well
  // inside the spin's 200.
  kelvane_state_record.ultrasound_raw = 1000;
  const trace_t trace = run(20);
  EXPECT_EQ(trace.vz, (std::vector<run_t>{{0, 20}}));
}

TEST_F(AnimationTest, DescendingSpinStartedLowNeverDescends) {
  kelvane_state_record.ultrasound_raw = 200;
  anim_start(7, 1);
  kelvane_state_record.ultrasound_raw = 200;
  const trace_t trace = run(10);
  EXPECT_EQ(trace.vz, (std::vector<run_t>{{0, 10}}));
  kelvane_state_record.ultrasound_raw = 1000;
  EXPECT_EQ(run(10).vz, (std::vector<run_t>{{0, 10}}));
}

TEST_F(AnimationTest, NoseTurnWithACarriedHighPhaseRestartsTheTurn) {
  // A long spin leaves its phase far above the nose turn's range.
  anim_start(6, 2);
  // 250 of the 400 steps: the spin is still running, so both counts carry over.
  run(250);
  anim_start(4, 2);
  run(1);
  EXPECT_EQ(anim_state.phase, 1);
  EXPECT_EQ(anim_get_yaw_rate(), kRate200);
  // 250 carried steps are past the 50 of the nose-down part, so pitch is 0 and the animation ends
  // on this step, while the turn starts over at phase 1.
  EXPECT_EQ(anim_get_angle0(), 0.0f);
  EXPECT_EQ(anim_get_duration(), 0);
}

// The client's 32-bit duration: durations whose step count does not fit in
// 32 bits must run, not end at once or wrap.
TEST_F(AnimationTest, HugeDurationsRunInsteadOfOverflowing) {
  // Times 200 these exceed 32 bits: 10737419 gives 2147483800, which would wrap negative and end
  // at once, and 21474837 gives 4294967400, which would wrap to 104 and stop within the 1000
  // steps.
  for (const int32_t duration : {10737419, 21474837, INT32_MAX}) {
    SCOPED_TRACE(duration);
    anim_start(0, 0);
    anim_generate();
    anim_start(6, duration);
    const trace_t trace = run(1000);
    EXPECT_EQ(trace.yaw, (std::vector<run_t>{{kRate400, 1000}}));
    EXPECT_EQ(anim_get_duration(), duration);
  }
}

TEST_F(AnimationTest, NegativeDurationEndsAtOnce) {
  // The step limit is -3 x 200 = -600, already behind at the first step.
  anim_start(6, -3);
  const trace_t trace = run(5);
  EXPECT_EQ(trace.yaw, (std::vector<run_t>{{0, 5}}));
  EXPECT_EQ(anim_get_duration(), 0);
}

TEST(AnimationStepLimit, SaturatesTo32Bits) {
  EXPECT_EQ(anim_step_limit(1, 200), 200);
  // The largest factor that fits: one more would make 2147483800, above 2147483647.
  EXPECT_EQ(anim_step_limit(10737418, 200), 2147483600);
  EXPECT_EQ(anim_step_limit(10737419, 200), INT32_MAX);
  EXPECT_EQ(anim_step_limit(INT32_MAX, 400), INT32_MAX);
  EXPECT_EQ(anim_step_limit(-5, 200), -1000);
  EXPECT_EQ(anim_step_limit(INT32_MIN, 400), INT32_MIN);
}

TEST_F(AnimationTest, RampGivesEachAngleForItsCountThenEnds) {
  // The type plays no part, as anim_generate is not called; the ramp counts its own calls, and the
  // duration is set only to see it cleared.
  anim_start(9, 4);
  std::vector<float> values;
  for (int i = 0; i < 7; ++i) {
    values.push_back(anim_ramp_angle(10.0f, -20.0f, 3));
  }
  const float a = 10.0f * 0.017453292f;
  const float b = -20.0f * 0.017453292f;
  // The first angle lasts one call less than the second: calls 1 and 2, then 3 to 5. Call 6
  // returns 0, clears the duration and restarts the count, so call 7 begins again.
  EXPECT_EQ(values, (std::vector<float>{a, a, b, b, b, 0.0f, a}));
  EXPECT_EQ(anim_get_duration(), 0);
}

}  // namespace
