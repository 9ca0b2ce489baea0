#include "platform/maths/image_warp.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace {

// Set by the motion estimation when its tasks start, read by the camera
// threads.
std::atomic<float> g_focal_length{kImageWarpDefaultFocalLength};

// Float to int32 that stays defined for every input: truncation, saturation
// at the range limits, 0 for NaN.
int32_t float_to_int32_saturated(float value) {
  constexpr float kTwoPow31 = 2147483648.0f;
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= kTwoPow31) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value < -kTwoPow31) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

void warp_offset(float dx, float dy, const int32_t* centre, const float* m, int32_t* out) {
  const float f = g_focal_length.load(std::memory_order_relaxed);
  const float w = (dx * m[6] + dy * m[7]) / f + m[8];
  const float x = static_cast<float>(centre[0]) + (dx * m[0] + dy * m[1] + f * m[2]) / w;
  const float y = static_cast<float>(centre[1]) + (dx * m[3] + dy * m[4] + f * m[5]) / w;
  out[0] = float_to_int32_saturated(x);
  out[1] = float_to_int32_saturated(y);
}

}  // namespace

void image_warp_set_focal_length(float focal_length) {
  g_focal_length.store(focal_length, std::memory_order_relaxed);
}

float image_warp_focal_length() {
  return g_focal_length.load(std::memory_order_relaxed);
}

void image_point_warp_int(const int32_t* point, const int32_t* centre, const float* m,
                          int32_t* out) {
  // 64-bit difference: two far-apart 32-bit coordinates must not overflow.
  const float dx = static_cast<float>(static_cast<int64_t>(point[0]) - centre[0]);
  const float dy = static_cast<float>(static_cast<int64_t>(point[1]) - centre[1]);
  warp_offset(dx, dy, centre, m, out);
}

void image_point_warp(const float* point, const int32_t* centre, const float* m, int32_t* out) {
  warp_offset(point[0] - static_cast<float>(centre[0]), point[1] - static_cast<float>(centre[1]),
              centre, m, out);
}
