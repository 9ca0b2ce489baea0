// The airframe of the simulated board, flying in real time: a hardware
// thread steps the model (airframe.h) at a fixed rate under the PWM the
// motor controllers last decoded, answers their speed requests with the
// rotors' speeds, hands the sensor board what its sensors sense and the
// power chip the pack's voltage.
//
// Settings from the environment, read at start:
//   KELVANE_SIM_PHYSICS=0|1        0: no airframe; the sensor board lies level at
//                                  rest and the pack stays full (default 1)
//   KELVANE_SIM_SCENARIO=ground|drop
//                                  ground: resting on its feet (default); drop:
//                                  released level, motors stopped, its feet
//                                  0.3 m above the ground
//   KELVANE_SIM_AIRFRAME_HZ=1000|200
//                                  steps per second (default 1000)
//   KELVANE_SIM_BATTERY_MV=n       open-circuit voltage of the pack at start,
//                                  9800 to 12600 (default 12600)
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sim/airframe/airframe.h"

namespace sim {

enum class AirframeScenario { kGround, kDrop };

inline constexpr double kAirframeDropHeightM = 0.3;
inline constexpr int32_t kAirframeFastRateHz = 1000;
inline constexpr int32_t kAirframeSlowRateHz = 200;

struct AirframeSettings {
  bool physics = true;
  AirframeScenario scenario = AirframeScenario::kGround;
  int32_t rate_hz = kAirframeFastRateHz;
  uint32_t battery_mv = kAirframeBatteryFullMv;
};

// The settings the environment asks for. 0, or EINVAL for a value it does not
// take (the variable is named on standard error; the settings keep their
// defaults for it).
int airframe_settings_from_env(AirframeSettings* settings);

// The starting state of a scenario.
void airframe_scenario_state(const AirframeSettings& settings, AirframeState* state);

class SimAirframe {
 public:
  // Wires the sensor board's inputs to the model and starts the thread at
  // the settings' rate; once (later calls return 0). 0 or an errno value.
  int start(const AirframeSettings& settings);
  bool running() const;

  AirframeState state() const;
  // Puts the airframe somewhere else (a scenario of a test).
  void set_state(const AirframeState& state);
  uint64_t steps() const;
  // Waits at most timeout_ms until `count` steps have been taken; true when
  // they have.
  bool wait_for_steps(uint64_t count, int timeout_ms) const;

 private:
  SimAirframe() = default;
  friend SimAirframe& sim_airframe();
  void run();

  std::mutex start_mutex_;
  mutable std::mutex mutex_;
  mutable std::condition_variable stepped_;
  AirframeState state_{};
  uint64_t steps_ = 0;
  int32_t rate_hz_ = kAirframeFastRateHz;
  bool started_ = false;
};

// The board's one airframe, made once and never destroyed.
SimAirframe& sim_airframe();

}  // namespace sim

// Starts the airframe as the environment asks (nothing with physics off).
// Call after the devices, the motor controllers and the sensor board have
// started. 0 or an errno value.
int sim_airframe_start();
