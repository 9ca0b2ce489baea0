/*
 * Checks the batch least-squares solvers and the recursive update against answers obtained another
 * way: normal equations, a chosen solution or a hand calculation. Matrices are flat arrays stored
 * row by row, and a return of 0 means solved while -1 means there was nothing of a valid size to
 * work on.
 */
#include "flight/harmonisation/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A straight-line fit y = 2.5 x - 1.25 through noisy points: the answer of
// the normal equations, in double precision.
struct LineFit {
  // Two entries for each point, (x, 1), so the unknowns come out as slope and then intercept.
  std::vector<double> a;
  std::vector<double> b;
  double slope = 0.0;
  double intercept = 0.0;

  explicit LineFit(int points) {
    double sx = 0.0;
    double sy = 0.0;
    double sxx = 0.0;
    double sxy = 0.0;
    for (int i = 0; i < points; ++i) {
      const double x = 0.1 * i - 2.0;
      const double y = 2.5 * x - 1.25 + 0.05 * std::sin(7.0 * i);
      a.push_back(x);
      a.push_back(1.0);
      b.push_back(y);
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    // Nonzero only when at least two x values differ, so the fit needs two points or more.
    const double det = points * sxx - sx * sx;
    slope = (points * sxy - sx * sy) / det;
    intercept = (sxx * sy - sx * sxy) / det;
  }
};

TEST(LeastSquares, SolvesAnOverdeterminedFitInBothPrecisions) {
  const LineFit fit(50);
  // Starting values far from the answer, so an untouched output cannot pass.
  double xd[2] = {99.0, 99.0};
  ASSERT_EQ(lsq_solve_double(50, 2, fit.a.data(), fit.b.data(), xd), 0);
  EXPECT_NEAR(xd[0], fit.slope, 1e-9);
  EXPECT_NEAR(xd[1], fit.intercept, 1e-9);

  const std::vector<float> af(fit.a.begin(), fit.a.end());
  const std::vector<float> bf(fit.b.begin(), fit.b.end());
  float xf[2] = {99.0f, 99.0f};
  ASSERT_EQ(lsq_solve(50, 2, af.data(), bf.data(), xf), 0);
  EXPECT_NEAR(xf[0], fit.slope, 1e-4);
  EXPECT_NEAR(xf[1], fit.intercept, 1e-4);
}

TEST(LeastSquares, SolvesASquareSystemOfThreeUnknownsExactly) {
  const double a[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
  const double expected[3] = {1.0, -2.0, 3.0};
  // Built from the chosen solution, which gives b = (2, -2, 4); the determinant of a is 18, so no
  // other x fits.
  double b[3];
  for (int r = 0; r < 3; ++r) {
    b[r] = a[3 * r] * expected[0] + a[3 * r + 1] * expected[1] + a[3 * r + 2] * expected[2];
  }
  double x[3];
  ASSERT_EQ(lsq_solve_double(3, 3, a, b, x), 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(x[c], expected[c], 1e-9) << c;
  }
}

TEST(LeastSquares, NothingToFitGivesZeroWithoutDividingByZero) {
  const float a[4] = {1, 0, 0, 1};
  const float zero_b[2] = {0, 0};
  float x[2] = {5.0f, 5.0f};
  ASSERT_EQ(lsq_solve(2, 2, a, zero_b, x), 0);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 0.0f);

  // A zero matrix with a nonzero b is still reported as solved, with x set to zero rather than
  // left at 5.
  const float zero_a[4] = {0, 0, 0, 0};
  const float b[2] = {1, 2};
  x[0] = x[1] = 5.0f;
  ASSERT_EQ(lsq_solve(2, 2, zero_a, b, x), 0);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 0.0f);

  EXPECT_EQ(lsq_solve(0, 2, a, b, x), -1);
  EXPECT_EQ(lsq_solve_double(2, 0, nullptr, nullptr, nullptr), -1);
}

TEST(RecursiveLeastSquares, OneStepByHand) {
  // P = 2, phi = 3, y = 5, theta = 1: g = 6 / 19, error 2.
  const double phi[1] = {3.0};
  double y[1] = {5.0};
  double theta[1] = {1.0};
  double p[1] = {2.0};
  ASSERT_EQ(rls_update(1, 1, phi, y, theta, p), 0);
  // The update replaces y by the prediction error, 5 - 3 × 1 = 2. Theta then moves by 6/19 × 2,
  // and P shrinks to 2 - 6/19 × 6 = 2/19.
  EXPECT_DOUBLE_EQ(y[0], 2.0);
  EXPECT_DOUBLE_EQ(theta[0], 1.0 + 12.0 / 19.0);
  EXPECT_NEAR(p[0], 2.0 / 19.0, 1e-12);
}

TEST(RecursiveLeastSquares, IdentifiesATwoByTwoLinearModel) {
  // Outputs y_j = sum_i phi_i theta_ij with theta = [[1, -2], [0.5, 3]].
  const double truth[4] = {1.0, -2.0, 0.5, 3.0};
  double theta[4] = {};
  // A large P gives the zero starting estimate almost no weight, so the data decide theta.
  double p[4] = {1e6, 0.0, 0.0, 1e6};
  double last_error = 0.0;
  for (int step = 0; step < 20; ++step) {
    // The two different frequencies keep changing the direction of phi; with a fixed direction the
    // two rows of theta could not be told apart.
    const double phi[2] = {std::cos(0.7 * step), std::sin(1.3 * step) + 0.5};
    // Rebuilt at each step because the update overwrites it with the error. Step 0 has phi = (1,
    // 0.5) and y = (1.25, -0.5).
    double y[2] = {phi[0] * truth[0] + phi[1] * truth[2], phi[0] * truth[1] + phi[1] * truth[3]};
    const double y0[2] = {y[0], y[1]};
    ASSERT_EQ(rls_update(2, 2, phi, y, theta, p), 0);
    if (step == 0) {
      // With no estimate yet, the error is the whole output.
      EXPECT_DOUBLE_EQ(y[0], y0[0]);
      EXPECT_DOUBLE_EQ(y[1], y0[1]);
    }
    last_error = std::fabs(y[0]) + std::fabs(y[1]);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(theta[i], truth[i], 1e-5) << i;
  }
  EXPECT_LT(last_error, 1e-5);
  EXPECT_EQ(rls_update(0, 2, nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
