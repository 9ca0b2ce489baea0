// The flight program's link as a phone feels it, measured on the real binary
// flying the simulated board: how long an AT*PCMD step takes to change the
// PWM frame, and whether full navdata keeps its one packet per cycle over a
// minute of flight.
//
// Run by hand, as root (network namespaces), from the repository root once
// the kelvane and flight_link_benchmark targets are built:
//   build/tests/e2e/benchmark/flight_link_benchmark
//   build/tests/e2e/benchmark/flight_link_benchmark --benchmark_filter=PcmdToPwm
// Each benchmark starts and flies an aircraft of its own: the two latency
// runs take about half a minute each, the navdata rate a minute and a
// quarter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

constexpr uint32_t kRefFlying = kRefNeutral | kRefStart;
constexpr int32_t kPcmdProgressive = 1;

// Option 9 of a full packet starts with the four PWM values (0..255) of the
// cycle the packet was built in, motors 0 to 3.
constexpr uint16_t kNavdataTagMotors = 9;
constexpr size_t kOptionHeadSize = 4;
constexpr size_t kMotorCount = 4;

// A pitch step of 0.3 asks for about 0.18 rad more pitch; the first cycle
// that flies it puts some 85 PWM units between the front pair and the rear
// pair (motors 0, 1 front; 2, 3 rear) before the airframe answers, twice
// that when it reverses a held tilt. A held attitude keeps the difference
// within a few units.
constexpr float kPitchStep = 0.3f;
constexpr int kStepSeenPwm = 40;
constexpr int kQuietPwm = 15;
constexpr auto kQuietHold = milliseconds(300);
constexpr int kPitchSteps = 20;
// A phone sends at any point of the cycle: the steps are spread evenly over
// one 5 ms cycle after a navdata packet, or they would all land at the same
// phase (just after a packet) and show one corner of the spread.
constexpr auto kCyclePeriod = std::chrono::microseconds(5000);

constexpr auto kRateWindow = seconds(60);

// The four PWM values of a sound full packet, or none.
std::optional<std::array<uint8_t, kMotorCount>> motor_pwm(const client_navdata_t& packet,
                                                          const std::vector<uint8_t>& bytes) {
  if (bytes.size() != kNavdataFullSize || !client_navdata_sound(packet)) {
    return std::nullopt;
  }
  size_t at = kNavdataHeaderSize;
  while (at + kOptionHeadSize <= bytes.size()) {
    const uint16_t tag = client_u16(bytes, at);
    const uint16_t size = client_u16(bytes, at + 2);
    if (tag == kNavdataTagChecksum || size < kOptionHeadSize || at + size > bytes.size()) {
      return std::nullopt;
    }
    if (tag == kNavdataTagMotors) {
      if (size < kOptionHeadSize + kMotorCount) {
        return std::nullopt;
      }
      std::array<uint8_t, kMotorCount> pwm{};
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + kOptionHeadSize), kMotorCount,
                  pwm.begin());
      return pwm;
    }
    at += size;
  }
  return std::nullopt;
}

// Front pair minus rear pair: positive when the frame pitches nose up.
std::optional<int> front_minus_rear(const client_navdata_t& packet,
                                    const std::vector<uint8_t>& bytes) {
  const auto pwm = motor_pwm(packet, bytes);
  if (!pwm) {
    return std::nullopt;
  }
  const std::array<uint8_t, kMotorCount>& m = *pwm;
  return (m[0] + m[1]) - (m[2] + m[3]);
}

// Throws away what is queued; the sequence number of the newest packet.
uint32_t drain(E2eClient& client, uint32_t sequence) {
  client_navdata_t packet{};
  std::vector<uint8_t> bytes;
  while (client.receive(&packet, &bytes, milliseconds(0))) {
    if (bytes.size() == kNavdataFullSize && client_navdata_sound(packet)) {
      sequence = packet.sequence;
    }
  }
  return sequence;
}

// One aircraft started in its own namespace, full navdata, hovering.
class FlyingAircraft {
 public:
  bool start(std::string* why) {
    if (!aircraft_.start_ready()) {
      *why = "start: " + aircraft_.error();
      return false;
    }
    // The client's sockets belong in the namespace the start made.
    client_.emplace();
    if (!client_->open()) {
      *why = "client link did not open";
      return false;
    }
    if (!client_->start_navdata(false, kE2eStepTimeout)) {
      *why = "no full navdata";
      return false;
    }
    if (!client_->take_off(why)) {
      return false;
    }
    client_->hold_ref(kRefFlying);
    return true;
  }
  E2eClient& client() { return *client_; }

 private:
  E2eAircraft aircraft_;
  std::optional<E2eClient> client_;
};

bool start_flying(benchmark::State& state, FlyingAircraft* aircraft) {
  if (!e2e_is_root()) {
    state.SkipWithError("needs root (network namespaces)");
    return false;
  }
  std::string why;
  if (!aircraft->start(&why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

// Where a step starts from. From the hover it takes the hovering cycle that
// sees the command to turn into the flying state, and the next cycle flies
// it; in flight each step reverses the tilt the previous one left, and the
// first cycle after the command flies it.
enum class step_from_t { hover, flight };

flight_state_t settled_state(step_from_t from) {
  return from == step_from_t::hover ? flight_state_t::hovering : flight_state_t::flying;
}

float step_pitch(step_from_t from, int step) {
  const bool nose_up = (step % 2 == 0) == (from == step_from_t::hover);
  return nose_up ? kPitchStep : -kPitchStep;
}

// In the settled state, with the front-rear difference inside the quiet
// band for a while: the frame holds its attitude, and only the next step
// can carry the difference past its threshold.
bool settle(E2eClient& client, flight_state_t settled, uint32_t* sequence) {
  std::optional<steady::time_point> quiet_since;
  return client.pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>& bytes) {
        const std::optional<int> difference = front_minus_rear(p, bytes);
        if (!difference) {
          return false;
        }
        *sequence = p.sequence;
        if (!client.in_state(settled) || std::abs(*difference) > kQuietPwm) {
          quiet_since.reset();
          return false;
        }
        const steady::time_point now = steady::now();
        if (!quiet_since) {
          quiet_since = now;
        }
        return now - *quiet_since >= kQuietHold;
      },
      kE2eStepTimeout);
}

// From the sendto of an AT*PCMD pitch step to the first navdata packet whose
// PWM values fly it. The veth hop to the aircraft takes microseconds, so the
// send time stands for the arrival. The figure includes the codec thread's
// pause and hand-over, the wait for the next cycle, the cycles the control
// laws take (see step_from_t), and the navdata hop back after the PWM frame
// (the packet goes out right after it in the same cycle), also
// microseconds. Steps alternate nose up and nose down. Cycles count navdata
// packets, one per cycle, from the last one before the send to the one that
// shows the step.
void BM_PcmdToPwm(benchmark::State& state, step_from_t from) {
  FlyingAircraft aircraft;
  if (!start_flying(state, &aircraft)) {
    return;
  }
  E2eClient& client = aircraft.client();
  if (from == step_from_t::flight) {
    client.hold_pcmd(kPcmdProgressive, 0.0f, -step_pitch(from, 0), 0.0f, 0.0f);
  }
  double total_ms = 0.0;
  double max_ms = 0.0;
  double min_ms = 0.0;
  uint32_t total_cycles = 0;
  uint32_t max_cycles = 0;
  int steps = 0;
  for (auto _ : state) {
    uint32_t sequence = 0;
    if (!settle(client, settled_state(from), &sequence)) {
      state.SkipWithError("the frame did not settle between steps");
      break;
    }
    std::this_thread::sleep_until(steady::now() + kCyclePeriod * steps / kPitchSteps);
    sequence = drain(client, sequence);
    const float pitch = step_pitch(from, steps);
    const int sign = pitch > 0.0f ? 1 : -1;
    client.hold_pcmd(kPcmdProgressive, 0.0f, pitch, 0.0f, 0.0f);
    const steady::time_point sent = steady::now();
    client.command(kRefFlying);
    steady::time_point seen{};
    uint32_t seen_sequence = 0;
    const bool changed = client.pump_until(
        [&](const client_navdata_t& p, const std::vector<uint8_t>& bytes) {
          const std::optional<int> difference = front_minus_rear(p, bytes);
          if (!difference || *difference * sign < kStepSeenPwm) {
            return false;
          }
          seen = steady::now();
          seen_sequence = p.sequence;
          return true;
        },
        kE2eStepTimeout);
    if (from == step_from_t::hover) {
      client.hold_pcmd(0, 0.0f, 0.0f, 0.0f, 0.0f);
    }
    if (!changed) {
      state.SkipWithError("no PWM frame flew the pitch step");
      break;
    }
    const double latency_ms = std::chrono::duration<double, std::milli>(seen - sent).count();
    const uint32_t cycles = seen_sequence - sequence;
    state.SetIterationTime(latency_ms / 1000.0);
    total_ms += latency_ms;
    max_ms = std::max(max_ms, latency_ms);
    min_ms = steps == 0 ? latency_ms : std::min(min_ms, latency_ms);
    total_cycles += cycles;
    max_cycles = std::max(max_cycles, cycles);
    ++steps;
  }
  if (steps > 0) {
    state.counters["mean_ms"] = total_ms / steps;
    state.counters["min_ms"] = min_ms;
    state.counters["max_ms"] = max_ms;
    state.counters["mean_cycles"] = static_cast<double>(total_cycles) / steps;
    state.counters["max_cycles"] = max_cycles;
  }
}
BENCHMARK_CAPTURE(BM_PcmdToPwm, from_hover, step_from_t::hover)
    ->Iterations(kPitchSteps)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PcmdToPwm, in_flight, step_from_t::flight)
    ->Iterations(kPitchSteps)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Full navdata for a minute of hover with the link fed: sound 1192-byte
// packets per second (one per 5 ms cycle: 200), the longest silence
// between two of them, and the sequence numbers that never came.
void BM_NavdataRateOverAMinute(benchmark::State& state) {
  FlyingAircraft aircraft;
  if (!start_flying(state, &aircraft)) {
    return;
  }
  E2eClient& client = aircraft.client();
  for (auto _ : state) {
    // Sequence numbers start at 1: 0 means nothing was queued.
    std::optional<uint32_t> last_sequence;
    if (const uint32_t queued = drain(client, 0); queued != 0) {
      last_sequence = queued;
    }
    int64_t sound = 0;
    int64_t unsound = 0;
    int64_t missing = 0;
    int64_t watchdog = 0;
    double longest_gap_ms = 0.0;
    const steady::time_point begin = steady::now();
    const steady::time_point end = begin + kRateWindow;
    std::optional<steady::time_point> last_arrival;
    steady::time_point now = begin;
    client.pump_until(
        [&](const client_navdata_t& p, const std::vector<uint8_t>& bytes) {
          now = steady::now();
          if (now >= end) {
            return true;
          }
          if (bytes.size() != kNavdataFullSize || !client_navdata_sound(p)) {
            ++unsound;
            return false;
          }
          ++sound;
          // A lapse of the feed: the numbers restart at 1 until it comes back.
          watchdog += (p.state & kClientStateComWatchdog) != 0 ? 1 : 0;
          if (last_arrival) {
            longest_gap_ms =
                std::max(longest_gap_ms,
                         std::chrono::duration<double, std::milli>(now - *last_arrival).count());
          }
          last_arrival = now;
          if (last_sequence && p.sequence > *last_sequence + 1) {
            missing += p.sequence - *last_sequence - 1;
          }
          last_sequence = p.sequence;
          return false;
        },
        std::chrono::duration_cast<milliseconds>(kRateWindow) + kE2eStepTimeout);
    const double elapsed_s = std::chrono::duration<double>(now - begin).count();
    state.SetIterationTime(elapsed_s);
    state.counters["packets_per_s"] = elapsed_s > 0.0 ? static_cast<double>(sound) / elapsed_s : 0;
    state.counters["packets"] = static_cast<double>(sound);
    state.counters["longest_gap_ms"] = longest_gap_ms;
    state.counters["missing_sequences"] = static_cast<double>(missing);
    state.counters["unsound"] = static_cast<double>(unsound);
    state.counters["watchdog_packets"] = static_cast<double>(watchdog);
    state.counters["still_hovering"] = client.in_state(flight_state_t::hovering) ? 1 : 0;
  }
}
BENCHMARK(BM_NavdataRateOverAMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
