/*
 * Collects calibrated gravity vectors at rest and fits the small rotation that turns them onto the
 * vertical, in two least-squares passes. The buffers must be allocated before samples are
 * accepted; each sample is calibrated, stored and turned at once into its three equations. When
 * the collection is full, the next sampling call wakes the worker, which solves, rotates the
 * stored samples in place, solves again and publishes a pointer to the product matrix. Sampler,
 * worker and readers share one state record, in which the sample count decides who has work and
 * the atomic pointer tells readers that a result exists.
 */
#include "flight/harmonisation/harmonisation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "flight/harmonisation/least_squares.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "platform/maths/matrix.h"
#include "platform/os/os_memory.h"
#include "platform/os/os_wrappers.h"
#include "platform/os/thread_table.h"
#include "programs/kelvane/kelvane_thread_table.h"

namespace {

constexpr size_t kSamples = static_cast<size_t>(kHarmonisationSampleCount);
// Each sample gives three equations in the two angles.
constexpr size_t kRowsPerSample = 3;
constexpr size_t kUnknowns = 2;
// The raw vector arrives in thousandths.
constexpr float kRawScale = 1000.0f;
// Sum of the levelled velocities (mm/s, summed over the samples) beyond which
// the aircraft counts as moving: (sx^2 + sy^2) x this factor reaches the limit.
constexpr float kMotionFactor = 2.5e-5f;
constexpr float kMotionLimit = 1000000.0f;

// The result pointer doubles as the ready flag: it is null or points at matrix below. The count is
// also the index where the next sample goes.
struct HarmonisationState {
  std::atomic<float*> result{nullptr};
  int32_t count = 0;
  float velocity_sum_x = 0.0f;
  float velocity_sum_y = 0.0f;
  float* samples = nullptr;  // kSamples x 3
  float* rhs = nullptr;      // kSamples x 3
  float* design = nullptr;   // kSamples x 3 rows of 2
  float matrix[9] = {};
};

HarmonisationState state;

// The three equations of sample i: rotating u by the small angles (s0, s1)
// brings it onto (0, 0, 1) to first order.
void store_rows(size_t i) {
  // For u = (0.02, 0, 1) the rows read s0 = 0.02, s1 = 0 and 0.02·s0 = 0, which gives s0 close to
  // 0.02 and s1 = 0.
  const float* u = &state.samples[3 * i];
  float* b = &state.rhs[kRowsPerSample * i];
  b[0] = u[0];
  b[1] = u[1];
  b[2] = 1.0f - u[2];
  float* a = &state.design[kRowsPerSample * kUnknowns * i];
  a[0] = u[2];
  a[1] = 0.0f;
  a[2] = 0.0f;
  a[3] = u[2];
  a[4] = u[0];
  a[5] = u[1];
}

bool buffers_ready() {
  return state.samples != nullptr && state.rhs != nullptr && state.design != nullptr;
}

}  // namespace

// Buffers already held are kept, so a repeated run reuses them and a call after a failure asks
// only for the missing ones. With 4-byte floats they take 72000, 72000 and 144000 bytes.
int harmonisation_alloc() {
  state.result.store(nullptr, std::memory_order_release);
  state.count = 0;
  if (state.samples == nullptr) {
    state.samples = static_cast<float*>(os_malloc(kSamples * 3 * sizeof(float)));
  }
  if (state.rhs == nullptr) {
    state.rhs = static_cast<float*>(os_malloc(kSamples * kRowsPerSample * sizeof(float)));
  }
  if (state.design == nullptr) {
    state.design =
        static_cast<float*>(os_malloc(kSamples * kRowsPerSample * kUnknowns * sizeof(float)));
  }
  return buffers_ready() ? 0 : -1;
}

int harmonisation_add_sample(const float raw[3], harmonisation_sample_input_t* input) {
  // A count of 0 marks a new collection, whether after allocation or after motion was detected, so
  // the sums are cleared here for both.
  if (state.count == 0) {
    state.velocity_sum_x = 0.0f;
    state.velocity_sum_y = 0.0f;
  }
  // The call that stores the last sample still returns -1; the one after it stores nothing, wakes
  // the worker and returns 0. This test also keeps the index inside the buffers.
  if (state.count >= kHarmonisationSampleCount) {
    thread_table_resume(kelvane_thread_table,
                        thread_table_find(kelvane_thread_table, kHarmonisationThreadName));
    return 0;
  }
  if (!buffers_ready() || raw == nullptr || input == nullptr) {
    return -1;
  }
  const float* velocity = kelvane_get_velocity();
  state.velocity_sum_x += velocity[0];
  state.velocity_sum_y += velocity[1];
  const float sx = state.velocity_sum_x;
  const float sy = state.velocity_sum_y;
  // The limit is reached when the summed velocity vector is 200000 mm/s long: a steady 100 mm/s
  // gets there after about 2000 samples. The sums are signed, so swaying to and fro largely
  // cancels out. Reaching it drops all samples collected so far.
  if ((sx * sx + sy * sy) * kMotionFactor >= kMotionLimit) {
    state.count = 0;
    return -1;
  }
  for (size_t k = 0; k < 3; ++k) {
    input->scaled[k] = raw[k] / kRawScale;
  }
  float gained[3];
  mat3_mul_vec3(gained, input->gains, input->scaled);
  const size_t n = static_cast<size_t>(state.count);
  vec3_add(&state.samples[3 * n], gained, input->offset);
  store_rows(n);
  ++state.count;
  return -1;
}

void harmonisation_compute() {
  if (!buffers_ready()) {
    return;
  }
  std::fill(std::begin(state.matrix), std::end(state.matrix), 0.0f);
  // With no samples the row count is 0, the solver refuses it and nothing is published.
  const size_t n = static_cast<size_t>(std::clamp(state.count, 0, kHarmonisationSampleCount));
  const int32_t rows = static_cast<int32_t>(kRowsPerSample * n);
  float s[kUnknowns] = {};
  if (lsq_solve(rows, kUnknowns, state.design, state.rhs, s) != 0) {
    return;
  }
  float first[9];
  harmonisation_matrix_from_angles(first, s);
  // The equations hold only to first order, while the matrix is a true rotation. Turning the
  // samples by the first answer leaves a smaller tilt, for which the second solution is more
  // exact; the rows must be rebuilt from the turned samples first.
  for (size_t i = 0; i < n; ++i) {
    float rotated[3];
    mat3_mul_vec3(rotated, first, &state.samples[3 * i]);
    std::copy(std::begin(rotated), std::end(rotated), &state.samples[3 * i]);
    store_rows(i);
  }
  if (lsq_solve(rows, kUnknowns, state.design, state.rhs, s) != 0) {
    return;
  }
  float second[9];
  harmonisation_matrix_from_angles(second, s);
  mat3_mul(state.matrix, first, second);
  syslog_printf_kind0(kLogStdout, "Harmonisation done\n");
  // Stored last, with release order, so that a reader whose acquire load sees the pointer also
  // sees the finished matrix.
  state.result.store(state.matrix, std::memory_order_release);
}

void harmonisation_thread_body(void* /*arg*/) {
  for (;;) {
    // A thread outside the OS layer cannot be parked: it would compute
    // without end, so it stops instead.
    if (os_thread_suspend(sup_thread_current()) != 0) {
      return;
    }
    harmonisation_compute();
  }
}

int harmonisation_get_result(float out[9]) {
  const float* result = state.result.load(std::memory_order_acquire);
  if (result == nullptr || out == nullptr) {
    return -1;
  }
  std::copy(result, result + 9, out);
  return 0;
}

// The third row is the unit vector that this rotation takes onto (0, 0, 1). Both inputs are sines
// and must lie in [-1, 1], or asinf yields NaN; two zeros give the identity.
void harmonisation_matrix_from_angles(float out[9], const float s[2]) {
  const float a = asinf(s[0]);
  const float b = asinf(s[1]);
  const float ca = cosf(a);
  const float sa = sinf(a);
  const float cb = cosf(b);
  const float sb = sinf(b);
  out[0] = ca;
  out[1] = 0.0f;
  out[2] = -sa;
  out[3] = -sa * sb;
  out[4] = cb;
  out[5] = -ca * sb;
  out[6] = sa * cb;
  out[7] = sb;
  out[8] = ca * cb;
}

int32_t harmonisation_sample_count() {
  return state.count;
}
