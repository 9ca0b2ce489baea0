// Analyser of a recorded 16-bit signal: after a zero-phase low-pass and a
// baseline taken at the start of the record, finds where the first rotation
// starts and ends and where the second movement (the separation) starts and
// ends.
#pragma once

#include <cstdint>

// Indices are 16-bit, so a record holds at most this many samples.
inline constexpr int32_t kRotationSignalMaxCount = INT16_MAX;
// The baseline is looked for among this many first samples.
inline constexpr int32_t kRotationBaselineSpan = 500;
// Distance from the baseline, in signal units, below which a sample is quiet
// and above which it is active.
inline constexpr double kRotationQuietLevel = 20.0;
inline constexpr double kRotationActiveLevel = 50.0;

// Mode: 0 skips a first burst of activity and collects after it has calmed,
// 1 collects from the first sample that is not active, 2 or more from the
// start.
inline constexpr int32_t kRotationModeSkipBurst = 0;
inline constexpr int32_t kRotationModeAfterBurst = 1;
inline constexpr int32_t kRotationModeCollect = 2;

struct rotation_analysis_t {
  int16_t rotation;           // first active sample, or -1
  int16_t end_rotation1;      // first quiet sample after it, or -1
  int16_t separation2;        // first active sample after that, or -1
  int16_t end_rotation2;      // first quiet sample after that, or -1
  int16_t baseline_first;     // first baseline sample, or -1
  int16_t baseline_scan_end;  // samples the baseline search looked at
  double baseline_mean;       // 0.0 when no sample qualified
};

// Fills the result for count samples. 0, or -1 (every index -1) for no
// samples, more than kRotationSignalMaxCount, or when the work buffers cannot
// be allocated. Each index not found prints its message on standard output.
int analyse_rotation_signal(rotation_analysis_t* result, const int16_t* samples, int32_t count,
                            int32_t mode);
