// Navdata as a client receives it: the bootstrap packet after the first
// datagram, the watchdog bit and sequence number held until AT*COMWDG, then
// demo and full packets as AT*CONFIG switches GENERAL:navdata_demo.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/e2e_harness.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kHeldPackets = 20;
constexpr auto kRateWindow = seconds(3);

bool is_sound(const client_navdata_t& p) {
  return client_navdata_sound(p);
}

// Packets of a given length received while the link is fed for `window`.
int count_packets(E2eClient& client, size_t length, std::chrono::steady_clock::duration window) {
  int count = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  client.pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>& bytes) {
        count += bytes.size() == length && is_sound(p) ? 1 : 0;
        return std::chrono::steady_clock::now() >= end;
      },
      std::chrono::duration_cast<milliseconds>(window) + seconds(5));
  return count;
}

TEST(NavdataE2e, BootstrapHeldSequenceThenDemoThenFullPackets) {
  KELVANE_E2E_REQUIRE_ROOT();
  E2eAircraft aircraft;
  // The start block follows the Master's bootstrap bit and the release.
  ASSERT_TRUE(aircraft.start_ready()) << aircraft.error() << aircraft.output();
  E2eClient client;
  ASSERT_TRUE(client.open());

  // Nothing but the wake datagram: no command, so the watchdog bit stays.
  client_navdata_t packet{};
  std::vector<uint8_t> bytes;
  bool got = false;
  for (int i = 0; i < 60 && !got; ++i) {
    client.wake();
    got = client.receive(&packet, &bytes, milliseconds(500));
  }
  ASSERT_TRUE(got) << "no navdata after the first datagram";
  ASSERT_EQ(bytes.size(), kNavdataBootstrapSize);
  EXPECT_EQ(client_u32(bytes, 0), kNavdataMagic);
  EXPECT_EQ(client_u32(bytes, 8), 1u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 20),
            (std::vector<uint8_t>{0xFF, 0xFF, 0x08, 0x00}));
  EXPECT_EQ(client_u32(bytes, 20), client_checksum(std::span(bytes).first(16)));
  EXPECT_NE(packet.state & kClientStateBootstrap, 0u);

  for (int i = 0; i < kHeldPackets; ++i) {
    ASSERT_TRUE(client.receive(&packet, &bytes, seconds(5)));
    ASSERT_TRUE(is_sound(packet));
    EXPECT_NE(packet.state & kClientStateComWatchdog, 0u) << "packet " << i;
    EXPECT_EQ(packet.sequence, 1u) << "packet " << i;
  }

  // Demo mode, and the watchdog fed: the bit goes and the numbers count up.
  const uint32_t config_sequence = client.next_sequence();
  const uint32_t comwdg_sequence = client.next_sequence();
  client.send(client_at_config(config_sequence, "general:navdata_demo", "TRUE") +
              client_at_comwdg(comwdg_sequence));
  uint32_t last_sequence = 0;
  ASSERT_TRUE(client.pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>& b) {
        return b.size() == kNavdataDemoSize && is_sound(p) &&
               (p.state & kClientStateComWatchdog) == 0 && (last_sequence = p.sequence) > 1;
      },
      kE2eStepTimeout))
      << "no demo packet with the watchdog cleared" << aircraft.output();
  EXPECT_TRUE(client.pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>& b) {
        return b.size() == kNavdataDemoSize && is_sound(p) && p.sequence == last_sequence + 1;
      },
      kE2eStepTimeout))
      << "demo sequence numbers do not count up";
  const int demo_count = count_packets(client, kNavdataDemoSize, kRateWindow);

  client.send(client_at_config(client.next_sequence(), "general:navdata_demo", "FALSE"));
  ASSERT_TRUE(client.pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>& b) {
        return b.size() == kNavdataFullSize && is_sound(p);
      },
      kE2eStepTimeout))
      << "no full packet after navdata_demo FALSE";
  const int full_count = count_packets(client, kNavdataFullSize, kRateWindow);

  // One cycle in 13 against every cycle: a wide margin, the machine may be
  // slow, but both windows see the same cycle rate.
  EXPECT_GT(demo_count, 0);
  EXPECT_GT(full_count, 5 * demo_count) << "demo " << demo_count << ", full " << full_count;
}

}  // namespace
