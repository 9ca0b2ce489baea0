// The two vision results that the flight core reads through the state record
// and copies into the navdata: the downward camera's ground speed and the
// front camera's coloured tags. Written by the camera threads, read by the
// Acquisition thread without a lock: each field is a separate aligned word.
#pragma once

#include <cstdint>

inline constexpr int32_t kVisionTrackerCells = 30;
inline constexpr int32_t kColorTagMax = 10;

// Speeds in mm/s; positions in full-picture pixels.
struct velocity_estimate_t {
  float speed[3];
  float published_speed[3];  // what the flight core reads
  int32_t valid;             // 1 when the frame's estimate is usable
  int32_t frame_gap;         // frames between the two pictures compared
  int32_t cell_status[kVisionTrackerCells];
  int32_t cell_position[kVisionTrackerCells][2];
  int32_t reference_flag;
  int32_t second_valid;
  float second_speed[3];
};

// Positions and sizes in thousandths of the picture.
struct color_tag_result_t {
  int32_t count;
  int32_t position[kColorTagMax][2];
  int32_t width[kColorTagMax];
  int32_t height[kColorTagMax];
  float distance[kColorTagMax];
};
