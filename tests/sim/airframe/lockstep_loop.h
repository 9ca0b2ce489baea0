// The main loop in lockstep with the simulated airframe, without threads or
// sockets: the airframe's sensor words become a frame, which goes through the
// program's frame check, estimation and flight states; the mixer's commands
// fly the airframe. Shared by the lockstep flight test and the cycle
// benchmark.
#pragma once

#include <algorithm>
#include <cstdint>

#include "flight/acquisition/acquisition.h"
#include "flight/control/control.h"
#include "flight/estimation/estimation.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/airframe/airframe.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace lockstep {

inline constexpr int kStepsPerSecond = 200;
inline constexpr double kStep = 0.005;
// One frame in 8 carries a new echo (25 Hz).
inline constexpr int kEchoEvery = 8;
inline constexpr uint16_t kTemperatureWord = 512;
inline constexpr uint16_t kFullBatteryCount = 406;
inline constexpr uint32_t kStartBit = 1u << 9;

inline const state_machine_t* control_machine() {
  return &ctrl_fsm;
}
inline int32_t altitude_reference_flag() {
  return control_altitude_reference_flag;
}
inline constexpr est_links_t kEstLinks{
    nullptr, nullptr, nullptr, control_machine, altitude_reference_flag, nullptr};

struct Loop {
  acq_context_t context{};
  state_machine_t* est = nullptr;
  state_machine_t* ctrl = nullptr;
  sim::AirframeState airframe{};
  uint16_t sequence = 0;
  int cycles = 0;

  // The program's defaults, the machines bound, the aircraft on the ground.
  void start() {
    config_record = kConfigRecordDefaults;
    est_set_links(&kEstLinks);
    context = acq_context_t{};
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

  // What the Acquisition thread does with one frame; the cycle's motor
  // commands land in pwm (left as they are while estimation calibrates).
  // Returns the frame check's result.
  [[gnu::noinline]] int32_t cycle(const adc_frame_t& frame, int32_t pwm[4]) {
    context.frame = frame;
    uint16_t sum = 0;
    const int32_t check = acq_frame_check(&context, &sum);
    state_machine_step(est);
    float angles[3];
    est_get_attitude(angles);
    kelvane_set_angles(angles);
    if (est->state == kEstStateRun) {
      state_machine_step(ctrl);
      std::copy(std::begin(control_context.motor_pwm), std::end(control_context.motor_pwm), pwm);
    }
    ++cycles;
    return check;
  }

  int32_t flight_state() const { return ctrl->forced != 0 ? ctrl->forced : ctrl->state; }
};

}  // namespace lockstep
