// Camera/inertial harmonisation: from 6000 samples taken while the aircraft
// stands still, the small rotation that brings a measured vector (the
// calibrated gravity direction) onto the vertical. A sampling thread adds the
// samples; the worker "compute_harmonisation" solves for the two angles,
// rotates the samples by the first answer and solves again, and publishes the
// product of the two rotations.
#pragma once

#include <cstdint>

inline constexpr int32_t kHarmonisationSampleCount = 6000;
inline constexpr char kHarmonisationThreadName[] = "compute_harmonisation";

// What a sampler hands in with each raw vector: the scaled vector is written
// back, the gains and offset calibrate it.
struct harmonisation_sample_input_t {
  float scaled[3];  // raw vector / 1000
  float gains[9];   // 3 x 3, row by row
  float offset[3];
};

// Forgets any result, restarts the collection and allocates the sample
// buffers that are not allocated yet. 0, or -1 when a buffer cannot be had.
int harmonisation_alloc();
// Adds one sample: -1 while collecting (or when the buffers are missing), 0
// once all 6000 are stored (the worker is then woken).
int harmonisation_add_sample(const float raw[3], harmonisation_sample_input_t* input);
// Body of the worker thread: forever suspends itself and, once resumed,
// computes.
void harmonisation_thread_body(void* arg);
// One computation over the stored samples, as the worker runs it when woken.
void harmonisation_compute();
// -1 while no computation has finished; else copies the 3 x 3 result (row by
// row) and returns 0.
int harmonisation_get_result(float out[9]);
// The rotation of the angles asin(s[0]) and asin(s[1]).
void harmonisation_matrix_from_angles(float out[9], const float s[2]);
// Samples stored so far.
int32_t harmonisation_sample_count();
