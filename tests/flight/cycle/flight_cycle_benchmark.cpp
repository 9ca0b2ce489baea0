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

#include "flight/acquisition/acquisition.h"
#include "flight/control/control.h"
#include "flight/estimation/estimation.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/airframe/airframe.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace {

constexpr int kStepsPerSecond = 200;
constexpr double kStep = 0.005;
constexpr int kEchoEvery = 8;  // one frame in 8 carries a new echo (25 Hz)
constexpr uint16_t kTemperatureWord = 512;
constexpr uint16_t kFullBatteryCount = 406;
constexpr uint32_t kStartBit = 1u << 9;
constexpr int kRecordedFrames = 2000;

const state_machine_t* control_machine() {
  return &ctrl_fsm;
}
int32_t altitude_reference_flag() {
  return control_altitude_reference_flag;
}
constexpr est_links_t kEstLinks{nullptr, nullptr, nullptr, control_machine, altitude_reference_flag,
                                nullptr};

struct Loop {
  acq_context_t context{};
  state_machine_t* est = nullptr;
  state_machine_t* ctrl = nullptr;
  sim::AirframeState airframe{};
  uint16_t sequence = 0;
  int cycles = 0;

  Loop() {
    config_record = kConfigRecordDefaults;
    est_set_links(&kEstLinks);
    context.battery_raw = kFullBatteryCount;
    kelvane_state_record_t& r = kelvane_state_record;
    est = est_fsm_bind(&context, r.accs, r.gyros);
    ctrl = ctrl_fsm_bind(r.euler_angles, r.gyros);
    kelvane_state_set(STATE_SENSOR_READY | STATE_ACQ_ON, 1);
    kelvane_state_set(STATE_COM_WATCHDOG, 0);
    sim::airframe_rest_on_ground(&airframe);
  }

  adc_frame_t frame_from_airframe() {
    const sim::SensorRaw raw = sim::sensor_raw_words(sim::airframe_sensor_inputs(airframe));
    adc_frame_t f{};
    f.count = kAdcFrameCount;
    f.sequence = sequence++;
    std::copy(std::begin(raw.accs), std::end(raw.accs), f.accs);
    std::copy(std::begin(raw.gyros), std::end(raw.gyros), f.gyros);
    f.temperature = kTemperatureWord;
    f.ultrasound = static_cast<uint16_t>(raw.echo | (cycles % kEchoEvery == 0 ? kAdcEchoFlag : 0));
    f.checksum = adc_frame_sum(f);
    return f;
  }

  // The measured part: what the Acquisition thread does with one frame.
  [[gnu::noinline]] void cycle(const adc_frame_t& frame, int32_t pwm[4]) {
    context.frame = frame;
    uint16_t sum = 0;
    acq_frame_check(&context, &sum);
    state_machine_step(est);
    float angles[3];
    est_get_attitude(angles);
    kelvane_set_angles(angles);
    if (est->state == kEstStateRun) {
      state_machine_step(ctrl);
      std::copy(std::begin(control_context.motor_pwm), std::end(control_context.motor_pwm), pwm);
    }
    ++cycles;
  }

  void fly(uint32_t input_word, double seconds, std::vector<adc_frame_t>* record) {
    const int steps = static_cast<int>(seconds * kStepsPerSecond);
    ui_decode_input(input_word);
    for (int i = 0; i < steps; ++i) {
      const adc_frame_t frame = frame_from_airframe();
      if (record != nullptr) {
        record->push_back(frame);
      }
      int32_t pwm[4] = {0, 0, 0, 0};
      cycle(frame, pwm);
      sim::airframe_step(&airframe, pwm, kStep);
    }
  }
};

void BM_FlightCycleInHover(benchmark::State& state) {
  // The motor driver is not open here and each control step says so on
  // stdout: silence it while the loop runs, not the benchmark's report.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  Loop loop;
  loop.fly(kUiNeutralWord, 2.0, nullptr);
  loop.fly(kUiNeutralWord | kStartBit, 8.0, nullptr);
  std::vector<adc_frame_t> frames;
  frames.reserve(kRecordedFrames);
  loop.fly(kUiNeutralWord | kStartBit, static_cast<double>(kRecordedFrames) / kStepsPerSecond,
           &frames);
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
