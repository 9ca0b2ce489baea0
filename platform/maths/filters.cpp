/*
 * Runs sampled filters one step per call, with all memory in arrays or a state struct owned by the
 * caller. Histories must be filled before the first step, and each signal needs its own, because
 * every step shifts them.
 */
#include "platform/maths/filters.h"

#include <cmath>

#include "platform/maths/scalar_maths.h"

namespace {

// e^-1: the decay of one period when τ is taken equal to the period.
constexpr float kInverseE = 0.36787945f;

}  // namespace

void iir_filter_init(int32_t n, float* input_history, float x0, float* output_history, float y0) {
  for (int32_t i = 0; i < n; ++i) {
    input_history[i] = x0;
    output_history[i] = y0;
  }
}

float iir_filter_step(int32_t n, const float* b, const float* a, float x, float* input_history,
                      float* output_history) {
  float feed_forward = b[0] * x;
  for (int32_t i = 1; i <= n; ++i) {
    feed_forward += b[i] * input_history[i - 1];
  }
  float feedback = 0.0f;
  for (int32_t i = 1; i <= n; ++i) {
    feedback -= a[i] * output_history[i - 1];
  }
  const float y = feed_forward + feedback;
  if (n <= 0) {
    return y;
  }
  // Shifts from the old end so that no entry is overwritten before it is copied; y was computed
  // above from the unshifted histories.
  for (int32_t k = n - 1; k >= 1; --k) {
    input_history[k] = input_history[k - 1];
    output_history[k] = output_history[k - 1];
  }
  input_history[0] = x;
  output_history[0] = y;
  return y;
}

float delay_line_push(int32_t n, float value, float* line) {
  if (n <= 0) {
    return value;
  }
  const float oldest = line[n - 1];
  for (int32_t k = n - 1; k >= 1; --k) {
    line[k] = line[k - 1];
  }
  line[0] = value;
  return oldest;
}

float slew_limit(float target, float previous, float step) {
  const float change = target - previous;
  if (std::fabs(change) <= step) {
    return target;
  }
  return change > 0.0f ? previous + step : previous - step;
}

float filtered_derivative_step(filtered_derivative_t* state, float u) {
  float tau = state->tau;
  float decay = 0.0f;
  // Avoids dividing by a τ near zero; the period must then be nonzero. state->tau itself stays
  // unchanged.
  if (std::fabs(tau) < kFloatEpsilon) {
    tau = state->period;
    decay = kInverseE;
  } else {
    decay = approx_exp(-state->period / tau);
  }
  // Uses the previous input, so u_prev is replaced only afterwards. For a constant input lag
  // settles at tau * u, which brings the result to 0.
  state->lag = decay * state->lag + tau * (1.0f - decay) * state->u_prev;
  const float result = (state->gain / tau) * (u - state->lag / tau);
  state->u_prev = u;
  return result;
}
