// Single-value helpers for the per-cycle laws and the vision code: smallness
// tests, cheap series approximations, norm clamping and bit-difference counts.
// The board has no FPU, so these stand in for library calls in the 200 Hz path.
#pragma once

#include <cstdint>

// Machine epsilon of a 32-bit float, 2^-23: the threshold under which a value
// counts as zero.
inline constexpr float kFloatEpsilon = 0x1p-23f;

// Sets count 32-bit words of array to value.
void int_array_fill(int32_t count, int32_t* array, int32_t value);

// 1 when |x| < kFloatEpsilon, else 0.
int32_t float_is_small(float x);
// 0 when |x| < kFloatEpsilon, else x.
float float_zero_if_small(float x);

// Truncated series, evaluated in double and returned as float; good only for
// small arguments.
float approx_sin(float x);   // x(1 - x²/6)
float approx_cos(float x);   // 1 - x²/2
float approx_sinh(float x);  // x(1 + x²/6)
float approx_cosh(float x);  // 1 + x²/2
float approx_exp(float x);   // 1 + x + x²/2
// atan(a / b) as t(1 - t²/3), t = a / b; π/2 whatever the sign of a when
// |b| < kFloatEpsilon.
float approx_atan_ratio(float a, float b);

// Scales (x, y) down to the length limit along its own direction when it is
// longer; leaves it alone otherwise.
void vector2_clamp_norm(float limit, float* x, float* y);

// Number of bits in which a and b differ.
uint32_t bit_difference_count(uint32_t a, uint32_t b);
// The same count per byte: byte i of the result counts the differing bits of
// byte i of the operands.
uint32_t bit_difference_bytes(uint32_t a, uint32_t b);
