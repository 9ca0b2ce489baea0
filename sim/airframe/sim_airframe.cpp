/*
 * Runs the airframe model in real time on its own thread and connects it to the simulated devices.
 * SimAirframe::start places the airframe, sets the first battery voltage and the sensor source,
 * and only then launches run. Each pass of run reads the motor commands, advances the model,
 * publishes rotor speeds and battery voltage, and sleeps until the next deadline. mutex_ guards
 * the state, step count, rate and started flag; start_mutex_ keeps two starts from overlapping.
 */
#include "sim/airframe/sim_airframe.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/sim/sim_thread.h"
#include "sim/devices/sim_devices.h"
#include "sim/motors/sim_motors.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace sim {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Later than this, the airframe drops the steps it missed instead of bursting.
constexpr int64_t kCatchUpNs = 50000000;

const char* env_text(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

int bad_setting(const char* name, const char* text) {
  std::fprintf(stderr, "simulated airframe: %s=%s is not a value it takes\n", name, text);
  return EINVAL;
}

// Rejects text without digits, trailing text as in 1000x, and overflow. errno is cleared first
// because strtoll sets it on overflow but does not reset it on success.
bool parse_number(const char* text, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// Expects ns of zero or more; 999500000 plus 1000000 carries one second and leaves 500000.
void add_ns(timespec* t, int64_t ns) {
  const int64_t total = t->tv_nsec + ns;
  t->tv_sec += static_cast<time_t>(total / kNanosecondsPerSecond);
  t->tv_nsec = static_cast<long>(total % kNanosecondsPerSecond);
}

int64_t ns_between(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * kNanosecondsPerSecond +
         (to.tv_nsec - from.tv_nsec);
}

}  // namespace

int airframe_settings_from_env(AirframeSettings* settings) {
  // Only errors write this, so a bad variable is remembered while the others are still read.
  int result = 0;
  if (const char* text = env_text("KELVANE_SIM_PHYSICS")) {
    if (std::strcmp(text, "0") == 0) {
      settings->physics = false;
    } else if (std::strcmp(text, "1") == 0) {
      settings->physics = true;
    } else {
      result = bad_setting("KELVANE_SIM_PHYSICS", text);
    }
  }
  if (const char* text = env_text("KELVANE_SIM_SCENARIO")) {
    if (std::strcmp(text, "ground") == 0) {
      settings->scenario = AirframeScenario::kGround;
    } else if (std::strcmp(text, "drop") == 0) {
      settings->scenario = AirframeScenario::kDrop;
    } else {
      result = bad_setting("KELVANE_SIM_SCENARIO", text);
    }
  }
  if (const char* text = env_text("KELVANE_SIM_AIRFRAME_HZ")) {
    long long hz = 0;
    if (parse_number(text, &hz) && (hz == kAirframeFastRateHz || hz == kAirframeSlowRateHz)) {
      settings->rate_hz = static_cast<int32_t>(hz);
    } else {
      result = bad_setting("KELVANE_SIM_AIRFRAME_HZ", text);
    }
  }
  if (const char* text = env_text("KELVANE_SIM_BATTERY_MV")) {
    long long mv = 0;
    if (parse_number(text, &mv) && mv >= kAirframeBatteryEmptyMv && mv <= kAirframeBatteryFullMv) {
      settings->battery_mv = static_cast<uint32_t>(mv);
    } else {
      result = bad_setting("KELVANE_SIM_BATTERY_MV", text);
    }
  }
  return result;
}

void airframe_scenario_state(const AirframeSettings& settings, AirframeState* state) {
  airframe_rest_on_ground(state, settings.battery_mv);
  if (settings.scenario == AirframeScenario::kDrop) {
    // airframe_hold_in_air fills the pack, so the charge asked for is carried across the call.
    const double charge = state->battery_charge_mah;
    airframe_hold_in_air(state, kAirframeDropHeightM, 0.0);
    state->battery_charge_mah = charge;
  }
}

int SimAirframe::start(const AirframeSettings& settings) {
  std::lock_guard start_lock(start_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (started_) {
      return 0;
    }
    airframe_scenario_state(settings, &state_);
    rate_hz_ = settings.rate_hz;
  }
  // state() locks mutex_ itself, so this must stay outside the block above.
  power_chip().set_battery_mv(airframe_battery_mv(state()));
  sensor_mcu().set_input_source([this] {
    std::lock_guard lock(mutex_);
    return airframe_sensor_inputs(state_);
  });
  pthread_t thread;
  const int result = start_hardware_thread(&thread, [this] { run(); });
  if (result != 0) {
    // Takes the source back, since nothing would step the state it reads; started_ stays false, so
    // start can be tried again.
    sensor_mcu().set_input_source(nullptr);
    return result;
  }
  pthread_detach(thread);
  std::lock_guard lock(mutex_);
  started_ = true;
  return 0;
}

bool SimAirframe::running() const {
  std::lock_guard lock(mutex_);
  return started_;
}

AirframeState SimAirframe::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SimAirframe::set_state(const AirframeState& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

uint64_t SimAirframe::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

bool SimAirframe::wait_for_steps(uint64_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return stepped_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return steps_ >= count; });
}

void SimAirframe::run() {
  int64_t period_ns = 0;
  {
    std::lock_guard lock(mutex_);
    period_ns = kNanosecondsPerSecond / rate_hz_;
  }
  const double dt = static_cast<double>(period_ns) / kNanosecondsPerSecond;
  MotorControllers& motors = motor_controllers();
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (;;) {
    // The controllers decode a 9-bit field, twice the program's command.
    const auto fields = motors.pwm();
    int32_t pwm[kAirframeMotors];
    for (int k = 0; k < kAirframeMotors; ++k) {
      // A field of 300 becomes 150; the largest, 511, becomes 255.
      pwm[k] = fields[static_cast<size_t>(k)] / 2;
    }
    AirframeState now;
    {
      std::lock_guard lock(mutex_);
      airframe_step(&state_, pwm, dt);
      now = state_;
      ++steps_;
    }
    stepped_.notify_all();
    for (int k = 0; k < kAirframeMotors; ++k) {
      motors.set_speed_period(k, MotorControllers::period_for_speed(airframe_motor_speed(now, k)));
    }
    power_chip().set_battery_mv(airframe_battery_mv(now));

    // Counts from the last deadline rather than from now, so that the time a step takes does not
    // build up as drift.
    add_ns(&deadline, period_ns);
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    // Up to 50 ms late, the sleep returns at once and missed steps are caught up, about 50 at 1000
    // Hz. Beyond that they are dropped and time_s falls behind the clock.
    if (ns_between(deadline, clock) > kCatchUpNs) {
      deadline = clock;
    }
    // The error comes back as the result, not in errno; with an absolute deadline, a repeat after
    // a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }
}

SimAirframe& sim_airframe() {
  // Kept on the heap without a delete because the detached thread may still use it while static
  // objects are destroyed at exit.
  static SimAirframe* made = new SimAirframe;
  return *made;
}

}  // namespace sim

int sim_airframe_start() {
  sim::AirframeSettings settings;
  // A bad setting stops the start entirely, even with physics off.
  if (int result = sim::airframe_settings_from_env(&settings); result != 0) {
    return result;
  }
  if (!settings.physics) {
    return 0;
  }
  return sim::sim_airframe().start(settings);
}
