// The cost of one 200 Hz cycle once the aircraft hovers: the frame check, the
// estimation step, the flight state with its control laws and mixing, and
// the navdata staging they write. The frames are recorded beforehand from a
// closed-loop hover of the simulated airframe, so the airframe's own step is
// not measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tests/sim/airframe/lockstep_loop.h"

namespace {

constexpr int kRecordedFrames = 2000;

// Flies the loop for a while, keeping the frames it read when asked.
void fly(lockstep::Loop& loop, uint32_t input_word, double seconds,
         std::vector<adc_frame_t>* record) {
  const int steps = static_cast<int>(seconds * lockstep::kStepsPerSecond);
  ui_decode_input(input_word);
  for (int i = 0; i < steps; ++i) {
    const adc_frame_t frame = loop.frame_from_airframe();
    if (record != nullptr) {
      record->push_back(frame);
    }
    int32_t pwm[4] = {0, 0, 0, 0};
    loop.cycle(frame, pwm);
    sim::airframe_step(&loop.airframe, pwm, lockstep::kStep);
  }
}

void BM_FlightCycleInHover(benchmark::State& state) {
  // The motor driver is not open here and each control step says so on
  // stdout: silence it while the loop runs, not the benchmark's report.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  lockstep::Loop loop;
  loop.start();
  fly(loop, kUiNeutralWord, 2.0, nullptr);
  fly(loop, kUiNeutralWord | lockstep::kStartBit, 8.0, nullptr);
  std::vector<adc_frame_t> frames;
  frames.reserve(kRecordedFrames);
  fly(loop, kUiNeutralWord | lockstep::kStartBit,
      static_cast<double>(kRecordedFrames) / lockstep::kStepsPerSecond, &frames);
  size_t next = 0;
  int32_t pwm[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    loop.cycle(frames[next], pwm);
    benchmark::DoNotOptimize(pwm);
    next = next + 1 == frames.size() ? 0 : next + 1;
  }
  state.counters["flight_state"] = loop.ctrl->state;
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(null_fd);
}
BENCHMARK(BM_FlightCycleInHover);

}  // namespace
