/*
 * Stateless helpers whose results depend on their arguments alone. The approximations evaluate a
 * short polynomial in double and round once, on return. The bit counters work in two stages: one
 * sums differing bits within each byte, the other folds those four sums into a total.
 */
#include "platform/maths/scalar_maths.h"

#include <cmath>

namespace {

constexpr float kHalfPi = 1.5707964f;

// Bit-slicing masks: pairs, nibbles, bytes.
constexpr uint32_t kEvenBits = 0x55555555u;
constexpr uint32_t kEvenPairs = 0x33333333u;
constexpr uint32_t kEvenNibbles = 0x0F0F0F0Fu;
// A number written in base 256 is congruent to the sum of its digits modulo
// 255, and the four byte counts add up to at most 32.
constexpr uint32_t kByteDigitSumModulus = 255u;

}  // namespace

void int_array_fill(int32_t count, int32_t* array, int32_t value) {
  for (int32_t i = 0; i < count; ++i) {
    array[i] = value;
  }
}

int32_t float_is_small(float x) {
  return std::fabs(x) < kFloatEpsilon ? 1 : 0;
}

float float_zero_if_small(float x) {
  return std::fabs(x) < kFloatEpsilon ? 0.0f : x;
}

float approx_sin(float x) {
  const double d = x;
  return static_cast<float>(d * (1.0 - d * d / 6.0));
}

float approx_cos(float x) {
  const double d = x;
  return static_cast<float>(1.0 - d * d / 2.0);
}

float approx_sinh(float x) {
  const double d = x;
  return static_cast<float>(d * (1.0 + d * d / 6.0));
}

float approx_cosh(float x) {
  const double d = x;
  return static_cast<float>(1.0 + d * d / 2.0);
}

float approx_exp(float x) {
  const double d = x;
  return static_cast<float>(1.0 + d + d * d / 2.0);
}

float approx_atan_ratio(float a, float b) {
  if (std::fabs(b) < kFloatEpsilon) {
    return kHalfPi;
  }
  // For a = 1 and b = 2, t is 0.5 and the result 0.4583, against a true arctangent of 0.4636.
  const double t = static_cast<double>(a) / static_cast<double>(b);
  return static_cast<float>(t * (1.0 - t * t / 3.0));
}

void vector2_clamp_norm(float limit, float* x, float* y) {
  // Comparing squares spares a square root for vectors already within the limit. With limit 2.5,
  // (3, 4) gives 25 > 6.25 and becomes (1.5, 2).
  if (*x * *x + *y * *y > limit * limit) {
    const float angle = std::atan2(*y, *x);
    *x = limit * std::cos(angle);
    *y = limit * std::sin(angle);
  }
}

uint32_t bit_difference_bytes(uint32_t a, uint32_t b) {
  uint32_t d = a ^ b;
  // Each two-bit field now holds its own count, 0 to 2.
  d = (d & kEvenBits) + ((d >> 1) & kEvenBits);
  d = (d & kEvenPairs) + ((d >> 2) & kEvenPairs);
  d = (d & kEvenNibbles) + ((d >> 4) & kEvenNibbles);
  return d;
}

uint32_t bit_difference_count(uint32_t a, uint32_t b) {
  // Differing bits 0xFF01 give byte counts 0x0801 = 2049, and 2049 % 255 = 9.
  return bit_difference_bytes(a, b) % kByteDigitSumModulus;
}
