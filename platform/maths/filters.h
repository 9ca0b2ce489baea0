// Digital filters of the estimators and control laws: the direct-form IIR
// filter with caller-owned histories, a delay line, a filtered derivative and
// a slew limiter. Everything is 32-bit float.
#pragma once

#include <cstdint>

// Fills the n input-history entries with x0 and the n output-history entries
// with y0 (index 0 the most recent). n <= 0 does nothing.
void iir_filter_init(int32_t n, float* input_history, float x0, float* output_history, float y0);

// One step of an order-n filter with n + 1 coefficients in b and a (a[0] is
// taken as 1 and not read):
//   y = b[0]·x + Σ b[i]·xh[i-1] - Σ a[i]·yh[i-1],  i = 1..n
// then both histories shift by one place and take x and y at index 0.
// n <= 0 is a pure gain b[0]·x that touches no history.
float iir_filter_step(int32_t n, const float* b, const float* a, float x, float* input_history,
                      float* output_history);

// Returns the oldest of the n entries (line[n-1]), shifts the line by one
// place and stores value at line[0]. A line of n <= 0 has no room to delay
// anything, so value comes straight back.
float delay_line_push(int32_t n, float value, float* line);

// target when it is within step of previous, else previous moved by step
// towards target.
float slew_limit(float target, float previous, float step);

// First-order filtered derivative K·s / (1 + τ·s) sampled every period
// seconds; fields in this order.
struct filtered_derivative_t {
  float gain;    // K
  float tau;     // τ, s
  float period;  // T, s
  float lag;     // lag state
  float u_prev;  // previous input
};

// One step on input u; returns the derivative estimate. A τ below float
// epsilon is replaced by the period.
float filtered_derivative_step(filtered_derivative_t* state, float u);
