// Projection of an image point through a small rotation about a centre, with
// the camera's focal length in pixels. The motion-estimation code registers
// the focal length of the camera it runs on; until then it is 1.0.
#pragma once

#include <cstdint>

inline constexpr float kImageWarpDefaultFocalLength = 1.0f;

void image_warp_set_focal_length(float focal_length);
float image_warp_focal_length();

// out = centre + the homography m applied to point - centre, points as
// (x, y) pairs in pixels. The result is truncated towards zero; a point sent
// to infinity by a degenerate matrix saturates to the 32-bit range (NaN
// gives 0) instead of leaving the conversion undefined.
void image_point_warp_int(const int32_t* point, const int32_t* centre, const float* m,
                          int32_t* out);
void image_point_warp(const float* point, const int32_t* centre, const float* m, int32_t* out);
