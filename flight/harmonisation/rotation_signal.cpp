/*
 * Smooths a recorded signal and finds the sample indices where two successive movements start and
 * stop. The result is reset before the input is checked, so a rejected record still leaves known
 * values. After the filter, the baseline is measured on the smoothed data, and one scan sorts
 * samples into active and quiet lists by their distance from it. The four indices are then looked
 * up in a chain, each search starting after the previous hit, so one miss makes the later ones -1
 * too.
 */
#include "flight/harmonisation/rotation_signal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "flight/harmonisation/os_buffer.h"
#include "platform/maths/filters.h"

namespace {

using harmonisation::OsBuffer;

// First-order low-pass of unit gain at rest, time constant about 32 samples.
constexpr int32_t kFilterOrder = 1;
// The gain at rest is 0.0309 / (1 - 0.9691) = 1, so a constant signal keeps its level; the two
// arrays must change together.
constexpr float kFilterB[] = {0.0f, 0.030927574f};
constexpr float kFilterA[] = {1.0f, -0.9690724f};
// Samples reflected about each end to start the filter on.
constexpr size_t kReflectedSamples = 3;
constexpr float kBaselineRatio = 0.5f;

// Indices collected by the scan, in rising order.
struct IndexList {
  int32_t* items;
  size_t size;

  // There is no bounds check: the scan adds an index at most once, so one entry per sample is
  // enough.
  void add(size_t index) { items[size++] = static_cast<int32_t>(index); }
  // The first entry above `after`, or -1.
  int32_t first_after(int32_t after) const {
    for (size_t i = 0; i < size; ++i) {
      if (items[i] > after) {
        return items[i];
      }
    }
    return -1;
  }
};

void clear_result(rotation_analysis_t* result) {
  result->rotation = -1;
  result->end_rotation1 = -1;
  result->separation2 = -1;
  result->end_rotation2 = -1;
  result->baseline_first = -1;
  result->baseline_scan_end = 0;
  result->baseline_mean = 0.0;
}

// Zero-phase low-pass of the samples into out (count values). A record of
// fewer than four samples reflects only the samples it has.
void filter_zero_phase(const int16_t* samples, size_t count, float* padded, float* out) {
  // count must be at least 1, or count - 1 wraps. With 5 samples pad is 3 and total 11: the
  // samples sit at padded[3] to padded[7], the reflections at 0 to 2 and 8 to 10.
  const size_t pad = std::min(kReflectedSamples, count - 1);
  const size_t total = count + 2 * pad;
  const float first = samples[0];
  const float last = samples[count - 1];
  for (size_t k = 1; k <= pad; ++k) {
    padded[pad - k] = 2.0f * first - static_cast<float>(samples[k]);
    padded[pad + count - 1 + k] = 2.0f * last - static_cast<float>(samples[count - 1 - k]);
  }
  for (size_t i = 0; i < count; ++i) {
    padded[pad + i] = samples[i];
  }
  float input_history[kFilterOrder];
  float output_history[kFilterOrder];
  // Both histories start at the edge value, the resting state for that input, so the output does
  // not have to climb from zero.
  iir_filter_init(kFilterOrder, input_history, padded[0], output_history, padded[0]);
  for (size_t i = 0; i < total; ++i) {
    padded[i] =
        iir_filter_step(kFilterOrder, kFilterB, kFilterA, padded[i], input_history, output_history);
  }
  // The second pass runs backwards over the first one's output, so the two delays cancel and
  // filtered indices still line up with the samples.
  iir_filter_init(kFilterOrder, input_history, padded[total - 1], output_history,
                  padded[total - 1]);
  for (size_t i = total; i-- > 0;) {
    padded[i] =
        iir_filter_step(kFilterOrder, kFilterB, kFilterA, padded[i], input_history, output_history);
  }
  std::copy(padded + pad, padded + pad + count, out);
}

void find_baseline(const float* f, size_t count, rotation_analysis_t* result) {
  // The loop reads f[i + 1], so the last sample is never a candidate: 200 samples give a span of
  // 199, a single one gives 0.
  const size_t span = std::min(static_cast<size_t>(kRotationBaselineSpan), count - 1);
  double sum = 0.0;
  size_t used = 0;
  for (size_t i = 0; i < span; ++i) {
    if (f[i] < kBaselineRatio * f[i + 1] && kBaselineRatio * f[i] > f[i + 1]) {
      if (used == 0) {
        result->baseline_first = static_cast<int16_t>(i);
      }
      sum += f[i];
      ++used;
    }
  }
  result->baseline_scan_end = static_cast<int16_t>(span);
  result->baseline_mean = used > 0 ? sum / static_cast<double>(used) : 0.0;
}

int16_t reported(int32_t index, const char* message) {
  if (index < 0) {
    std::puts(message);
  }
  return static_cast<int16_t>(index);
}

}  // namespace

int analyse_rotation_signal(rotation_analysis_t* result, const int16_t* samples, int32_t count,
                            int32_t mode) {
  if (result == nullptr) {
    return -1;
  }
  clear_result(result);
  if (samples == nullptr || count <= 0 || count > kRotationSignalMaxCount) {
    return -1;
  }
  const size_t n = static_cast<size_t>(count);
  OsBuffer<float> padded(n + 2 * kReflectedSamples);
  OsBuffer<float> filtered(n);
  OsBuffer<int32_t> active_items(n);
  OsBuffer<int32_t> quiet_items(n);
  if (padded.get() == nullptr || filtered.get() == nullptr || active_items.get() == nullptr ||
      quiet_items.get() == nullptr) {
    return -1;
  }
  const float* f = filtered.get();
  filter_zero_phase(samples, n, padded.get(), filtered.get());
  find_baseline(f, n, result);

  // Collect the active and quiet samples; a quiet sample between two active
  // ones separates two movements.
  IndexList active{active_items.get(), 0};
  IndexList quiet{quiet_items.get(), 0};
  int32_t movements = 0;
  bool calm_since_active = true;
  // Distances from 20 to 50 are neither active nor quiet, so hovering there does not split a
  // movement. In mode 2 with baseline 0, the values 0, 60, 30, 10, 70, 5 give rotation 1, end 3,
  // separation 4 and end 5, with two movements.
  for (size_t i = 0; i < n; ++i) {
    const double distance = std::fabs(static_cast<double>(f[i]) - result->baseline_mean);
    const bool is_active = distance > kRotationActiveLevel;
    if (mode > kRotationModeAfterBurst) {
      if (is_active) {
        if (calm_since_active) {
          ++movements;
        }
        calm_since_active = false;
        active.add(i);
      } else if (distance < kRotationQuietLevel) {
        calm_since_active = true;
        quiet.add(i);
      }
    } else if (mode == kRotationModeSkipBurst && is_active) {
      mode = kRotationModeAfterBurst;
    } else if (mode == kRotationModeAfterBurst && distance < kRotationActiveLevel) {
      // The sample that ends the burst is not collected itself; collecting starts with the next
      // one.
      mode = kRotationModeCollect;
    }
  }

  const int32_t rotation = active.size > 0 ? active.items[0] : -1;
  result->rotation = reported(rotation, "erreur recherche ind_rotation");
  const int32_t end1 = rotation >= 0 ? quiet.first_after(rotation) : -1;
  result->end_rotation1 = reported(end1, "erreur recherche ind_fin_rotation1");
  const int32_t separation = end1 >= 0 ? active.first_after(end1) : -1;
  result->separation2 = reported(separation, "erreur recherche ind_separation2");
  // With at most one movement no active sample follows a quiet one after the rotation, so
  // separation is already -1 here; the branch only selects which message is printed.
  if (movements <= 1) {
    result->end_rotation2 =
        reported(-1, "erreur recherche ind_fin_rotation2 cas cmpt_ind_separation1 <= 1");
  } else {
    const int32_t end2 = separation >= 0 ? quiet.first_after(separation) : -1;
    result->end_rotation2 =
        reported(end2, "erreur recherche ind_fin_rotation2 cas cmpt_ind_separation1 > 1");
  }
  return 0;
}
