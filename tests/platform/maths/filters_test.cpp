/*
 * Checks the filter routines by small cases worked out by hand and by the values they settle at.
 * The caller owns the coefficients and histories and passes them to each step, so the tests can
 * inspect the state directly. Histories and delay lines hold the newest value at index 0, and a
 * step reads them before shifting. Spare array elements serve as guards where a length of zero
 * must leave memory alone.
 */
#include "platform/maths/filters.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

TEST(IirFilter, FirstOrderStepsFromRest) {
  const std::array<float, 2> b{0.5f, 0.5f};
  const std::array<float, 2> a{1.0f, -0.5f};
  std::array<float, 1> xh{};
  std::array<float, 1> yh{};
  iir_filter_init(1, xh.data(), 0.0f, yh.data(), 0.0f);
  // From rest only b[0] counts: 0.5 · 1 = 0.5. The next step adds the old input and output: 0.5 +
  // 0.5 · 1 + 0.5 · 0.5 = 1.25.
  EXPECT_FLOAT_EQ(iir_filter_step(1, b.data(), a.data(), 1.0f, xh.data(), yh.data()), 0.5f);
  EXPECT_FLOAT_EQ(iir_filter_step(1, b.data(), a.data(), 1.0f, xh.data(), yh.data()), 1.25f);
}

TEST(IirFilter, EachCoefficientReadsItsOwnTapAndHistoriesShift) {
  // The values all differ, so a coefficient paired with the wrong tap changes the sum: 20.5 - 380
  // = -359.5.
  const std::array<float, 4> b{1.0f, 2.0f, 3.0f, 4.0f};
  const std::array<float, 4> a{99.0f, 5.0f, 6.0f, 7.0f};  // a[0] is never read
  std::array<float, 3> xh{1.0f, 2.0f, 3.0f};
  std::array<float, 3> yh{10.0f, 20.0f, 30.0f};
  // 0.5 + 2·1 + 3·2 + 4·3 - (5·10 + 6·20 + 7·30)
  EXPECT_FLOAT_EQ(iir_filter_step(3, b.data(), a.data(), 0.5f, xh.data(), yh.data()), -359.5f);
  EXPECT_EQ(xh, (std::array<float, 3>{0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(yh, (std::array<float, 3>{-359.5f, 10.0f, 20.0f}));
}

TEST(IirFilter, ConstantInputSettlesAtTheDcGain) {
  // Order 2 with a zero last tap, as the vertical-speed input filters use.
  const std::array<float, 3> b{0.015466291f, 0.015466291f, 0.0f};
  const std::array<float, 3> a{1.0f, -0.969067395f, 0.0f};
  std::array<float, 2> xh{};
  std::array<float, 2> yh{};
  iir_filter_init(2, xh.data(), 0.0f, yh.data(), 0.0f);
  float y = 0.0f;
  // The pole at 0.969 shrinks the error by about 3 % per step, so after 2000 steps what is left
  // lies far below the tolerance.
  for (int i = 0; i < 2000; ++i) {
    y = iir_filter_step(2, b.data(), a.data(), 100.0f, xh.data(), yh.data());
  }
  EXPECT_NEAR(y, 100.0f, 1e-2f);
}

TEST(IirFilter, InitFillsBothHistoriesSoTheFilterStartsSettled) {
  const std::array<float, 3> b{0.0036173365f, -0.0043573165f, 0.0016999119f};
  const std::array<float, 3> a{1.0f, -1.94405985f, 0.94501942f};
  std::array<float, 2> xh{};
  std::array<float, 2> yh{};
  iir_filter_init(2, xh.data(), 3.0f, yh.data(), 4.0f);
  EXPECT_EQ(xh, (std::array<float, 2>{3.0f, 3.0f}));
  EXPECT_EQ(yh, (std::array<float, 2>{4.0f, 4.0f}));

  // Filled with its own equilibrium (DC gain 1 here), the filter holds it.
  const float gain = (b[0] + b[1] + b[2]) / (a[0] + a[1] + a[2]);
  // Init does not work out the matching output itself; the caller must pass it, here the input
  // times the gain.
  iir_filter_init(2, xh.data(), 1000.0f, yh.data(), 1000.0f * gain);
  EXPECT_NEAR(iir_filter_step(2, b.data(), a.data(), 1000.0f, xh.data(), yh.data()), 1000.0f * gain,
              0.05f);
}

TEST(IirFilter, OrderZeroIsAGainAndTouchesNoHistory) {
  const std::array<float, 1> b{3.0f};
  const std::array<float, 1> a{1.0f};
  // The order is zero, but one element is kept with a marker value to show that neither init nor
  // the step writes to it.
  std::array<float, 1> xh{-7.0f};
  std::array<float, 1> yh{-8.0f};
  iir_filter_init(0, xh.data(), 1.0f, yh.data(), 1.0f);
  EXPECT_FLOAT_EQ(iir_filter_step(0, b.data(), a.data(), 2.0f, xh.data(), yh.data()), 6.0f);
  EXPECT_EQ(xh[0], -7.0f);
  EXPECT_EQ(yh[0], -8.0f);
}

TEST(DelayLine, ReturnsTheOldestAndShiftsTheNewestIn) {
  std::array<float, 3> line{1.0f, 2.0f, 3.0f};
  // A line of length 3 delays by three pushes: the 4 stored now would come back on the third push
  // after this one.
  EXPECT_EQ(delay_line_push(3, 4.0f, line.data()), 3.0f);
  EXPECT_EQ(line, (std::array<float, 3>{4.0f, 1.0f, 2.0f}));
  EXPECT_EQ(delay_line_push(3, 5.0f, line.data()), 2.0f);
  EXPECT_EQ(line, (std::array<float, 3>{5.0f, 4.0f, 1.0f}));
}

TEST(DelayLine, EmptyLinePassesTheValueThrough) {
  std::array<float, 1> guard{42.0f};
  EXPECT_EQ(delay_line_push(0, 6.0f, guard.data()), 6.0f);
  EXPECT_EQ(guard[0], 42.0f);
}

TEST(SlewLimit, MovesAtMostOneStepTowardsTheTarget) {
  // The limit applies to the change, not to the value. From 3 towards -5 the change of -8 is cut
  // to -1, giving 2; from 1 to 0.5 it is within the step and the target is returned.
  struct Case {
    float target;
    float previous;
    float step;
    float expected;
  };
  constexpr std::array<Case, 6> kCases{{
      {10.0f, 0.0f, 2.0f, 2.0f},
      {1.0f, 0.0f, 2.0f, 1.0f},
      {-10.0f, 0.0f, 2.0f, -2.0f},
      {2.0f, 0.0f, 2.0f, 2.0f},  // exactly one step away: reached
      {-5.0f, 3.0f, 1.0f, 2.0f},
      {0.5f, 1.0f, 2.0f, 0.5f},
  }};
  for (const auto& c : kCases) {
    EXPECT_FLOAT_EQ(slew_limit(c.target, c.previous, c.step), c.expected)
        << c.target << ", " << c.previous << ", " << c.step;
  }
}

TEST(FilteredDerivative, FirstStepFromRestIsGainOverTau) {
  // The fields start with gain, time constant and period; both states are zero. The result is 2 /
  // 0.1 · (1 - 0) = 20.
  filtered_derivative_t d{2.0f, 0.1f, 0.005f, 0.0f, 0.0f};
  EXPECT_FLOAT_EQ(filtered_derivative_step(&d, 1.0f), 20.0f);
  EXPECT_EQ(d.u_prev, 1.0f);
  // The lag is advanced with the previous input, which was 0, so the new input shows in it one
  // step later.
  EXPECT_EQ(d.lag, 0.0f);
}

TEST(FilteredDerivative, RampSettlesAtGainTimesSlope) {
  constexpr float kGain = 1.0f;
  constexpr float kTau = 0.1f;
  constexpr float kPeriod = 0.005f;
  constexpr float kSlopePerSecond = 10.0f;
  filtered_derivative_t d{kGain, kTau, kPeriod, 0.0f, 0.0f};
  float result = 0.0f;
  // 600 periods are 3 s, or 30 time constants, enough for the start-up transient to vanish.
  for (int n = 0; n < 600; ++n) {
    result = filtered_derivative_step(&d, kSlopePerSecond * kPeriod * static_cast<float>(n));
  }
  // The lag trails the ramp by 1 / (1 - d) samples, d = 1 - x + x²/2 with
  // x = T / τ, which leaves K·r / (1 - x/2).
  const double x = kPeriod / kTau;
  // With x = 0.05 this is 10 / 0.975 = 10.256, not 10: the truncated series for d leaves a small
  // excess that belongs to the expected result.
  EXPECT_NEAR(result, kGain * kSlopePerSecond / (1.0 - x / 2.0), 1e-3);
}

TEST(FilteredDerivative, TauBelowEpsilonUsesThePeriodAndInverseE) {
  constexpr float kPeriod = 0.005f;
  filtered_derivative_t d{2.0f, 0.0f, kPeriod, 0.0f, 0.0f};
  // The period stands in for the zero time constant: 2 / 0.005 = 400, with no division by zero.
  EXPECT_FLOAT_EQ(filtered_derivative_step(&d, 1.0f), 400.0f);
  // lag = T (1 - e^-1) · 1; result = (K / T)(1 - lag / T) = 400 e^-1.
  const float result = filtered_derivative_step(&d, 1.0f);
  EXPECT_NEAR(d.lag, kPeriod * (1.0 - std::exp(-1.0)), 1e-8);
  EXPECT_NEAR(result, 400.0 * std::exp(-1.0), 1e-3);
  // The replacement is local to the step; the caller's field keeps its zero.
  EXPECT_EQ(d.tau, 0.0f);
}

}  // namespace
