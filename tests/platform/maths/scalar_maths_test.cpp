/*
 * Checks bit counting, truncated series, a small-value test, a 2D length clamp and an array fill,
 * mostly through tables of inputs and expected results. Bit counts are also compared with
 * std::popcount over a long generated sequence. The approximations are held to the value of their
 * short polynomial, not to the true function.
 */
#include "platform/maths/scalar_maths.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

namespace {

// bytes packs one count from 0 to 8 for each byte position, and count is their sum. 0x01020304
// against 0 has 1, 1, 2 and 1 set bits, giving 0x01010201 and 5.
struct BitDifferenceCase {
  uint32_t a;
  uint32_t b;
  uint32_t count;
  uint32_t bytes;
};

TEST(BitDifference, CountsDifferingBitsInTotalAndPerByte) {
  constexpr std::array<BitDifferenceCase, 7> kCases{{
      {0xFFFFFFFFu, 0x00000000u, 32, 0x08080808u},
      {0x00000000u, 0x00000000u, 0, 0x00000000u},
      {0x12345678u, 0x12345678u, 0, 0x00000000u},
      {0xF0F0F0F0u, 0x0F0F0F0Fu, 32, 0x08080808u},
      {0x01020304u, 0x00000000u, 5, 0x01010201u},
      {0x80000001u, 0x00000000u, 2, 0x01000001u},
      {0xFF00FF00u, 0x7F00FE01u, 3, 0x01000101u},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " ^ " << c.b);
    EXPECT_EQ(bit_difference_count(c.a, c.b), c.count);
    EXPECT_EQ(bit_difference_bytes(c.a, c.b), c.bytes);
  }
}

TEST(BitDifference, CountAgreesWithPopulationCountOverManyWords) {
  // A fixed linear congruential sequence: the modulo-255 byte sum must hold
  // for every word, including those whose byte counts carry.
  uint32_t x = 12345u;
  for (int i = 0; i < 10000; ++i) {
    x = x * 1664525u + 1013904223u;
    const uint32_t y = x * 22695477u + 1u;
    // ASSERT ends the test at the first mismatch instead of reporting thousands of them.
    ASSERT_EQ(bit_difference_count(x, y), static_cast<uint32_t>(std::popcount(x ^ y)))
        << std::hex << x << " ^ " << y;
  }
}

// The numerator plays no part once the divisor is this small: -1 / 0 and 0 / -1e-9 also give +π/2,
// unlike atan2.
TEST(ApproxAtanRatio, GivesRightAngleWhenDivisorIsBelowEpsilon) {
  constexpr std::array<std::array<float, 2>, 4> kCases{
      {{1.0f, 0.0f}, {-1.0f, 0.0f}, {5.0f, 1e-8f}, {0.0f, -1e-9f}}};
  for (const auto& c : kCases) {
    EXPECT_EQ(approx_atan_ratio(c[0], c[1]), 1.5707964f) << c[0] << " / " << c[1];
  }
}

// The polynomial is t - t^3 / 3 with t = a / b. Signs cancel in the ratio, so (-1, -2) gives the
// same angle as (1, 2) and the quadrant is lost.
TEST(ApproxAtanRatio, EvaluatesCubicOfTheRatio) {
  struct Case {
    float a;
    float b;
    float expected;
  };
  constexpr std::array<Case, 4> kCases{{
      {1.0f, 2.0f, 0.45833333f},  // t = 0.5: 0.5 (1 - 0.25 / 3)
      {-1.0f, -2.0f, 0.45833333f},
      {-0.1f, 1.0f, -0.09966667f},  // t = -0.1
      {0.0f, 3.0f, 0.0f},
  }};
  for (const auto& c : kCases) {
    EXPECT_FLOAT_EQ(approx_atan_ratio(c.a, c.b), c.expected) << c.a << " / " << c.b;
  }
}

// Expected values follow from the first terms alone: sin(0.5) is 0.5 - 0.125 / 6 and exp(0.5) is 1
// + 0.5 + 0.125. At -2 the sine series gives -2 + 8 / 6 = -0.667 where the real sine is about
// -0.909, so large arguments are not reduced first.
TEST(SeriesApproximations, EvaluateTheirTruncatedSeries) {
  struct Case {
    const char* name;
    float (*function)(float);
    float x;
    float expected;
  };
  const std::array<Case, 7> kCases{{
      {"sin", approx_sin, 0.5f, 0.47916667f},
      {"cos", approx_cos, 0.5f, 0.875f},
      {"sinh", approx_sinh, 0.5f, 0.52083333f},
      {"cosh", approx_cosh, 0.5f, 1.125f},
      {"exp", approx_exp, 0.5f, 1.625f},
      {"exp", approx_exp, -0.05f, 0.95125f},
      {"sin", approx_sin, -2.0f, -0.6666667f},
  }};
  for (const auto& c : kCases) {
    EXPECT_FLOAT_EQ(c.function(c.x), c.expected) << c.name << "(" << c.x << ")";
  }
}

// 2^-23 itself does not count as small, while 1.1920928e-07, which parses to the float just below
// it, does. Values that are not small pass through float_zero_if_small unchanged, sign included.
TEST(FloatSmallness, ThresholdIsFloatEpsilonExclusive) {
  struct Case {
    float x;
    int32_t small;
  };
  constexpr std::array<Case, 7> kCases{{
      {0.0f, 1},
      {1e-8f, 1},
      {-1e-8f, 1},
      {0x1p-23f, 0},
      {-0x1p-23f, 0},
      {1.1920928e-07f, 1},
      {1.0f, 0},
  }};
  for (const auto& c : kCases) {
    EXPECT_EQ(float_is_small(c.x), c.small) << c.x;
    EXPECT_EQ(float_zero_if_small(c.x), c.small ? 0.0f : c.x) << c.x;
  }
  EXPECT_FLOAT_EQ(kFloatEpsilon, 1.1920929e-07f);
}

TEST(Vector2ClampNorm, ScalesALongVectorToTheLimitAlongItsDirection) {
  struct Case {
    float limit;
    float x;
    float y;
    float expected_x;
    float expected_y;
  };
  constexpr std::array<Case, 5> kCases{{
      {1.0f, 3.0f, 4.0f, 0.6f, 0.8f},
      {2.0f, -3.0f, 0.0f, -2.0f, 0.0f},
      {1.0f, 0.0f, -2.0f, 0.0f, -1.0f},
      {5.0f, 3.0f, 4.0f, 3.0f, 4.0f},  // exactly at the limit: untouched
      {0.2617994f, 0.1f, -0.05f, 0.1f, -0.05f},
  }};
  for (const auto& c : kCases) {
    // The clamp works in place, so it gets copies. For (3, 4) and limit 1 the length is 5, and
    // both components are scaled by 1 / 5.
    float x = c.x;
    float y = c.y;
    vector2_clamp_norm(c.limit, &x, &y);
    EXPECT_NEAR(x, c.expected_x, 1e-6f) << c.limit << ", " << c.x << ", " << c.y;
    EXPECT_NEAR(y, c.expected_y, 1e-6f) << c.limit << ", " << c.x << ", " << c.y;
  }
}

TEST(IntArrayFill, SetsOnlyTheCountedWords) {
  std::array<int32_t, 5> words{7, 7, 7, 7, 7};
  int_array_fill(3, words.data(), -2);
  EXPECT_EQ(words, (std::array<int32_t, 5>{-2, -2, -2, 7, 7}));
  // A count of 0 must write nothing, not even the first word.
  int_array_fill(0, words.data(), 9);
  EXPECT_EQ(words, (std::array<int32_t, 5>{-2, -2, -2, 7, 7}));
}

}  // namespace
