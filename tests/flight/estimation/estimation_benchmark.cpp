// One estimation step as the acquisition cycle runs it, landed and flying.
#include <benchmark/benchmark.h>

#include "tests/flight/estimation/est_test_support.h"

namespace {

// Brings the global machine to its run state, so that the timed loop contains no calibration step.
void calibrated(acq_context_t* context) {
  config_record = kConfigRecordDefaults;
  *context = acq_context_t{};
  context->battery_raw = 406;
  // The roll rate lands on 1663 counts, one off the nominal zero of 1662.
  est_test::physical_t rest;
  rest.fx = 12.0f;
  rest.p = 0.01f;
  est_test::fill_raw(rest, context->frame.accs, context->frame.gyros);
  context->frame.temperature = 600;
  context->frame.ultrasound = est_test::echo_counts(450.0f);
  est_fsm.state = kEstStateCalibrate;
  est_fsm_bind(context, kelvane_state_record.accs, kelvane_state_record.gyros);
  // Ends because the frame stays the same: calibration waits for steady gyro words, and a moving
  // frame would keep it looping.
  while (est_fsm.state != kEstStateRun) {
    state_machine_step(&est_fsm);
  }
}

void run_steps(benchmark::State& state, bool flying) {
  acq_context_t context{};
  calibrated(&context);
  kelvane_state_set(STATE_FLYING, flying ? 1 : 0);
  uint32_t frame = 0;
  for (auto _ : state) {
    // A new echo on one frame in eight, as at 25 Hz.
    kelvane_state_record.ultrasound_flag = (++frame & 7U) == 0 ? 1 : 0;
    benchmark::DoNotOptimize(state_machine_step(&est_fsm));
  }
  // The flag is global and would carry over into the next benchmark.
  kelvane_state_set(STATE_FLYING, 0);
}

void BM_EstimationStepLanded(benchmark::State& state) {
  run_steps(state, false);
}
void BM_EstimationStepFlying(benchmark::State& state) {
  run_steps(state, true);
}

BENCHMARK(BM_EstimationStepLanded);
BENCHMARK(BM_EstimationStepFlying);

}  // namespace
