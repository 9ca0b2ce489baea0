// Flights as a phone flies them: take-off and landing with AT*REF, a tilt
// with AT*PCMD, and what the aircraft does when the phone falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "tests/e2e/e2e_harness.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

constexpr int32_t kHoverFloorMm = 400;
constexpr int32_t kHoverCeilingMm = 650;
// The altitude settles within a second or two of reaching the hover.
constexpr auto kHoverSettle = seconds(2);
constexpr auto kHoverHold = seconds(3);
// Demo packets come one cycle in 13; a tilt builds up over a few tenths
// of a second.
constexpr float kTiltCommand = 0.3f;
constexpr float kTiltSeenMdeg = 3000.0f;
constexpr int32_t kPcmdProgressive = 1;
// Cycles of silence before the watchdog bit, less a margin for the hop
// between the Acquisition and Navdata threads.
constexpr uint32_t kWatchdogCycles = 50;
constexpr uint32_t kWatchdogMargin = 5;
// Hovering minors of a lost link: 9 and 10 without a good altitude, 11 with.
constexpr uint16_t kHoverLinkLostFirstMinor = 9;
constexpr uint16_t kHoverLinkLostLastMinor = 11;

std::string states_text(const std::vector<uint16_t>& states) {
  std::string text;
  for (uint16_t s : states) {
    text += std::string(client_flight_state_name(s)) + " ";
  }
  return text;
}

// The demo altitude of every packet for `window`, with the link fed.
std::vector<int32_t> altitudes_for(E2eClient& client, steady::duration window) {
  std::vector<int32_t> altitudes;
  const steady::time_point end = steady::now() + window;
  client.pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
        if (p.has_demo) {
          altitudes.push_back(p.demo.altitude_mm);
        }
        return steady::now() >= end;
      },
      std::chrono::duration_cast<milliseconds>(window) + kE2eStepTimeout);
  return altitudes;
}

class FlightE2e : public ::testing::Test {
 protected:
  // Started, with navdata of the kind asked for and the watchdog fed.
  void start(bool demo) {
    ASSERT_TRUE(aircraft_.start_ready()) << aircraft_.error() << aircraft_.output();
    // The client's sockets belong in the namespace the start made.
    client_.emplace();
    ASSERT_TRUE(client_->open());
    ASSERT_TRUE(client_->start_navdata(demo, kE2eStepTimeout)) << aircraft_.output();
  }
  void take_off() {
    std::string why;
    ASSERT_TRUE(client_->take_off(&why))
        << why << "; states " << states_text(client_->states_seen()) << aircraft_.output();
  }

  E2eAircraft aircraft_;
  std::optional<E2eClient> client_;
};

TEST_F(FlightE2e, TakesOffHoversAtItsHeightAndLands) {
  KELVANE_E2E_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(take_off());
  EXPECT_NE(client_->last().state & kClientStateFlying, 0u);

  altitudes_for(*client_, kHoverSettle);
  const std::vector<int32_t> hover = altitudes_for(*client_, kHoverHold);
  ASSERT_FALSE(hover.empty());
  const auto [low, high] = std::minmax_element(hover.begin(), hover.end());
  EXPECT_GE(*low, kHoverFloorMm);
  EXPECT_LE(*high, kHoverCeilingMm);
  EXPECT_TRUE(client_->in_state(flight_state_t::hovering));

  std::string why;
  ASSERT_TRUE(client_->land(&why)) << why << aircraft_.output();
  EXPECT_EQ(client_->last().state & kClientStateFlying, 0u);
  // Landed means stopped: the landed state sends zero PWM every cycle, so
  // the aircraft stays on the ground while the link is kept.
  const std::vector<int32_t> after = altitudes_for(*client_, seconds(1));
  ASSERT_FALSE(after.empty());
  EXPECT_LT(*std::max_element(after.begin(), after.end()), kHoverFloorMm / 2);
  EXPECT_TRUE(client_->in_state(flight_state_t::landed));

  // The states in order; the first packets may still show the calibration
  // (emergency until the sensors are ready).
  std::vector<uint16_t> seen = client_->states_seen();
  seen.erase(seen.begin(),
             std::find(seen.begin(), seen.end(), static_cast<uint16_t>(flight_state_t::landed)));
  const std::vector<uint16_t> expected = {
      static_cast<uint16_t>(flight_state_t::landed),
      static_cast<uint16_t>(flight_state_t::takeoff),
      static_cast<uint16_t>(flight_state_t::hovering),
      static_cast<uint16_t>(flight_state_t::landing),
      static_cast<uint16_t>(flight_state_t::landed),
  };
  EXPECT_EQ(seen, expected) << states_text(client_->states_seen());
}

// AT*PCMD's pitch and roll values set the pitch (theta) and roll (phi)
// references with their signs kept; the aircraft follows them.
struct tilt_case_t {
  const char* name;
  float roll;
  float pitch;
  bool on_theta;
  float sign;
};

class TiltE2e : public FlightE2e, public ::testing::WithParamInterface<tilt_case_t> {};

TEST_P(TiltE2e, TiltsTheCommandedWayAndLevelsAfter) {
  KELVANE_E2E_REQUIRE_ROOT();
  const tilt_case_t& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(take_off());

  client_->hold_pcmd(kPcmdProgressive, c.roll, c.pitch, 0.0f, 0.0f);
  float commanded = 0.0f;
  float other = 0.0f;
  const bool tilted = client_->pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
        if (!p.has_demo) {
          return false;
        }
        commanded = c.on_theta ? p.demo.theta_mdeg : p.demo.phi_mdeg;
        other = c.on_theta ? p.demo.phi_mdeg : p.demo.theta_mdeg;
        return commanded * c.sign > kTiltSeenMdeg;
      },
      kE2eStepTimeout);
  ASSERT_TRUE(tilted) << "last angle " << commanded << " mdeg";
  EXPECT_TRUE(client_->in_state(flight_state_t::flying));
  EXPECT_LT(std::abs(other), std::abs(commanded)) << "the other axis tilted more";

  // Inputs back to neutral with the progressive flag cleared: the aircraft
  // brakes and hovers again, level.
  client_->clear_pcmd();
  client_->hold_pcmd(0, 0.0f, 0.0f, 0.0f, 0.0f);
  ASSERT_TRUE(client_->pump_until(
      [&](const client_navdata_t&, const std::vector<uint8_t>&) {
        return client_->in_state(flight_state_t::hovering);
      },
      kE2eStepTimeout))
      << states_text(client_->states_seen());
  std::string why;
  EXPECT_TRUE(client_->land(&why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Axes, TiltE2e,
                         ::testing::Values(tilt_case_t{"Pitch", 0.0f, kTiltCommand, true, 1.0f},
                                           tilt_case_t{"RollBack", -kTiltCommand, 0.0f, false,
                                                       -1.0f}),
                         [](const ::testing::TestParamInfo<tilt_case_t>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(FlightE2e, SilenceRaisesTheWatchdogBitAndTheAircraftHoldsItsHover) {
  KELVANE_E2E_REQUIRE_ROOT();
  // Full navdata: one packet per cycle, so sequence numbers count cycles.
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_NO_FATAL_FAILURE(take_off());
  // Flying forward when the phone falls silent.
  client_->hold_pcmd(kPcmdProgressive, 0.0f, kTiltCommand, 0.0f, 0.0f);
  ASSERT_TRUE(client_->pump_until(
      [&](const client_navdata_t&, const std::vector<uint8_t>&) {
        return client_->in_state(flight_state_t::flying);
      },
      kE2eStepTimeout));

  // What is queued first, then one last command, then nothing. The first
  // packet after it left no later than the program saw the command, so the
  // count from it can be a few cycles long, never short.
  client_navdata_t packet{};
  std::vector<uint8_t> bytes;
  while (client_->receive(&packet, &bytes, milliseconds(0))) {
  }
  client_->command(kRefNeutral | kRefStart);
  ASSERT_TRUE(client_->receive(&packet, &bytes, kE2eStepTimeout));
  const uint32_t first = packet.sequence;
  uint32_t last_clear = first;
  const bool raised = client_->pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
        if ((p.state & kClientStateComWatchdog) == 0) {
          last_clear = p.sequence;
          return false;
        }
        return true;
      },
      kE2eStepTimeout, false);
  ASSERT_TRUE(raised) << "no watchdog bit after the silence";
  EXPECT_GE(last_clear - first, kWatchdogCycles - kWatchdogMargin);

  // The tilt command is dropped: the aircraft brakes into the hover (through
  // hover entry) and holds it in a lost-link mode, still in the air, with
  // the start input kept.
  const bool hovering = client_->pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
        return client_->in_state(flight_state_t::hovering) &&
               p.demo.state_minor >= kHoverLinkLostFirstMinor &&
               p.demo.state_minor <= kHoverLinkLostLastMinor;
      },
      kE2eStepTimeout, false);
  EXPECT_TRUE(hovering) << states_text(client_->states_seen()) << " minor "
                        << client_->last().demo.state_minor;
  const std::vector<uint16_t>& seen = client_->states_seen();
  const std::vector<uint16_t> reaction = {static_cast<uint16_t>(flight_state_t::flying),
                                          static_cast<uint16_t>(flight_state_t::hover_entry),
                                          static_cast<uint16_t>(flight_state_t::hovering)};
  ASSERT_GE(seen.size(), reaction.size());
  EXPECT_TRUE(std::equal(reaction.begin(), reaction.end(), seen.end() - 3)) << states_text(seen);
  const std::vector<int32_t> held = [&] {
    std::vector<int32_t> out;
    const steady::time_point end = steady::now() + seconds(2);
    client_->pump_until(
        [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
          out.push_back(p.demo.altitude_mm);
          return steady::now() >= end;
        },
        kE2eStepTimeout, false);
    return out;
  }();
  ASSERT_FALSE(held.empty());
  EXPECT_GE(*std::min_element(held.begin(), held.end()), kHoverFloorMm / 2);
  EXPECT_NE(client_->last().state & kClientStateFlying, 0u);

  // The phone comes back: AT*COMWDG clears the bit, the numbers count again.
  client_->clear_pcmd();
  ASSERT_TRUE(client_->pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
        return (p.state & kClientStateComWatchdog) == 0 && p.sequence > 1;
      },
      kE2eStepTimeout))
      << aircraft_.output();
  std::string why;
  EXPECT_TRUE(client_->land(&why)) << why;
}

}  // namespace
