/*
 * Warps 2D points about a centre through 3x3 matrices and compares the integer results with values
 * worked out by hand. Where the outcome depends on the focal length, a test registers it first and
 * then calls the integer and float entry points, which must agree. The last test covers zero
 * denominators, where a plain conversion to integers would have no defined result.
 */
#include "platform/maths/image_warp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "platform/maths/matrix.h"

namespace {

using Point = std::array<int32_t, 2>;
using Mat3 = std::array<float, 9>;

constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The focal length is process-wide: every test leaves the default behind.
class ImageWarp : public testing::Test {
 protected:
  // gtest runs this even after a fatal assertion in the test body, so a failing test cannot pass
  // its focal length on to the next.
  void TearDown() override { image_warp_set_focal_length(kImageWarpDefaultFocalLength); }
};

TEST_F(ImageWarp, FocalLengthDefaultsToOneAndKeepsTheRegisteredValue) {
  EXPECT_EQ(image_warp_focal_length(), 1.0f);
  image_warp_set_focal_length(209.5318f);
  EXPECT_EQ(image_warp_focal_length(), 209.5318f);
}

TEST_F(ImageWarp, IdentityReturnsThePoint) {
  image_warp_set_focal_length(209.5318f);
  const std::array<Point, 4> kPoints{{{0, 0}, {88, 72}, {175, 3}, {-20, 500}}};
  const Point centre{88, 72};
  for (const auto& p : kPoints) {
    Point out{};
    image_point_warp_int(p.data(), centre.data(), kIdentity.data(), out.data());
    EXPECT_EQ(out, p);
  }
  // Rounding down would turn -3.2 into -4, so the negative component tells truncation apart from
  // floor.
  const std::array<float, 2> fp{10.7f, -3.2f};
  Point out{};
  image_point_warp(fp.data(), centre.data(), kIdentity.data(), out.data());
  EXPECT_EQ(out, (Point{10, -3}));  // truncated towards zero
}

TEST_F(ImageWarp, ProjectsThroughARotationUsingTheRegisteredFocalLength) {
  Mat3 m{};
  // The middle argument lands in m[2] as +0.01 and in m[6] as -0.01, so it shifts x by 0.01 f and
  // makes the denominator depend on d.x alone.
  mat3_small_rotation(0.0f, 0.01f, 0.0f, m.data());
  const Point centre{100, 100};
  const Point p{150, 120};
  struct Case {
    float focal;
    Point expected;
  };
  // d = (50, 20); w = -0.5 / f + 1; out = c + (d.x + 0.01 f, d.y) / w.
  constexpr std::array<Case, 2> kCases{{
      {1.0f, {200, 140}},    // w = 0.5: (100 + 100.02, 100 + 40)
      {100.0f, {151, 120}},  // w = 0.995: (100 + 51.256, 100 + 20.1)
  }};
  for (const auto& c : kCases) {
    image_warp_set_focal_length(c.focal);
    Point out{};
    image_point_warp_int(p.data(), centre.data(), m.data(), out.data());
    EXPECT_EQ(out, c.expected) << "focal " << c.focal;
    const std::array<float, 2> fp{150.0f, 120.0f};
    image_point_warp(fp.data(), centre.data(), m.data(), out.data());
    EXPECT_EQ(out, c.expected) << "float point, focal " << c.focal;
  }
}

TEST_F(ImageWarp, PointAtInfinitySaturatesInsteadOfOverflowing) {
  const Point centre{0, 0};
  const Point p{10, -10};
  Point out{};
  // Denominator 0: the point goes to infinity along (+, -).
  const Mat3 at_infinity{1, 0, 0, 0, 1, 0, 0, 0, 0};
  image_point_warp_int(p.data(), centre.data(), at_infinity.data(), out.data());
  EXPECT_EQ(out, (Point{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
  // 0 / 0 has no direction at all.
  const Mat3 zero{};
  // The point equals the centre, so the numerators are 0 as well and the quotient is NaN, which
  // must come out as 0.
  image_point_warp_int(centre.data(), centre.data(), zero.data(), out.data());
  EXPECT_EQ(out, (Point{0, 0}));
}

}  // namespace
