// Battery monitoring: the "vbat" thread's step against the simulated power
// chip, and the battery rule's levels, warning and low-battery emergency.
#include "flight/main/battery/battery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/drivers/power_chip.h"
#include "platform/flash/flash_records.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/devices/sim_devices.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

constexpr double kMvPerCount = 31.025;  // the estimation's battery gain

std::string read_file(const char* system_path) {
  std::ifstream in(board_path(system_path).c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int g_error_hooks = 0;
void count_error_hook(int32_t /*value*/) {
  ++g_error_hooks;
}
constexpr battery_links_t kProbeLinks{count_error_hook};

// The lowest filtered voltage that shows a level.
uint32_t mv_for_level(uint32_t level) {
  return (kVbatLevelDivisor * level + kVbatLevelOffset + kVbatLevelSlope - 1) / kVbatLevelSlope;
}

int32_t shown_level() {
  return static_cast<int32_t>(navdata_probe::staged_word(0, 8));
}
int32_t shown_mv() {
  return static_cast<int32_t>(navdata_probe::staged_word(2, 20));
}

class Battery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    navdata_init();
    ASSERT_EQ(q7mu_adc_open(), 0);
    ASSERT_EQ(q7mu_adc_setup(kVbatAdcChannel), 0);
  }
  void SetUp() override {
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    kelvane_state_record.kelvane_state = 0;
    kelvane_state_record.vbat = 0;
    config_set_flight_without_shell(0);
    battery_set_links(&kProbeLinks);
    g_error_hooks = 0;
    vbat_publish_raw(kVbatRawAtLoad);
    sim::power_chip().fail(0);
    sim::power_chip().set_battery_mv(sim::PowerChip::kFullBatteryMv);
    std::remove(board_path("/data/emergency.bin").c_str());
  }
  void TearDown() override {
    battery_set_links(nullptr);
    sim::power_chip().fail(0);
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    kelvane_state_record.kelvane_state = 0;
  }

  // One reading of the thread with the pack at mv; what it printed.
  std::string sample_at(uint32_t mv) {
    sim::power_chip().set_battery_mv(mv);
    testing::internal::CaptureStdout();
    vbat_thread_step(&sampler_);
    return testing::internal::GetCapturedStdout();
  }

  // One cycle of the rule; what it printed.
  std::string update(uint32_t filtered_mv, bool flying = false) {
    kelvane_state_set(STATE_FLYING, flying ? 1 : 0);
    testing::internal::CaptureStdout();
    vbat_update_with(&levels_, filtered_mv, filtered_mv);
    return testing::internal::GetCapturedStdout();
  }

  static bool has(const std::string& out, const char* text) {
    return out.find(text) != std::string::npos;
  }

  vbat_sampler_t sampler_{};
  vbat_levels_t levels_{};
};

// The log keeps the text between its leading and trailing line ends.
constexpr char kWarning[] = " *********   VBAT LOW WARNING ********* \n";
constexpr char kVbatLowEmergency[] = "Emergency landing from kelvane:420. Reason is Vbat low";

TEST_F(Battery, ReadingFollowsTheSimulatedPack) {
  sample_at(11000);
  EXPECT_EQ(vbat_get_raw(), sim::power_chip().adc_count(0));
  EXPECT_EQ(vbat_get_raw(), std::lround(11000 / kMvPerCount));
}

TEST_F(Battery, LowReadingFreezesTheCountUntilTheFifthReading) {
  // The highest pack voltage that still reads 257 counts.
  uint32_t low_mv = 0;
  for (uint32_t mv = 7900; mv < 8100; ++mv) {
    sim::power_chip().set_battery_mv(mv);
    if (sim::power_chip().adc_count(0) == kVbatLowReading) {
      low_mv = mv;
    }
  }
  ASSERT_NE(low_mv, 0u);
  sample_at(12000);
  const uint16_t before = vbat_get_raw();

  EXPECT_EQ(sample_at(low_mv), "\nvbat_q7 = 257  is too low\n");
  EXPECT_EQ(vbat_get_raw(), before);
  for (int reading = 2; reading <= 4; ++reading) {
    EXPECT_EQ(sample_at(11000), "");
    EXPECT_EQ(vbat_get_raw(), before) << "reading " << reading;
  }
  sample_at(11000);
  EXPECT_EQ(vbat_get_raw(), sim::power_chip().adc_count(0));
  sample_at(10500);
  EXPECT_EQ(vbat_get_raw(), sim::power_chip().adc_count(0));
}

TEST_F(Battery, FailedTransfersPublishAnEmptyCountNotAFullOne) {
  sim::power_chip().fail(EIO);
  testing::internal::CaptureStderr();
  for (int reading = 1; reading <= 5; ++reading) {
    testing::internal::CaptureStdout();
    vbat_thread_step(&sampler_);
    EXPECT_TRUE(has(testing::internal::GetCapturedStdout(), "is too low")) << "reading " << reading;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vbat_get_raw(), 0);
}

// Before any flight the level follows the voltage both ways; once flown it
// may only fall on the ground and may not rise above the landed level in
// flight.
TEST_F(Battery, ShownLevelNeverRecoversAfterAFlight) {
  struct Cycle {
    bool flying;
    uint32_t level;  // of the filtered voltage
    int32_t shown;
  } cycles[] = {
      {false, 80, 80}, {false, 85, 85},  // before the flight
      {true, 70, 70},  {true, 75, 75},   // in flight, below the level on the ground
      {true, 90, 85},                    // in flight, above it
      {false, 60, 60},                   // landed at 60 %
      {false, 62, 60}, {true, 70, 60},   // the unloaded pack recovers
      {true, 55, 55},  {false, 57, 55},  // 55 % is kept on the ground
  };
  for (const Cycle& c : cycles) {
    update(mv_for_level(c.level), c.flying);
    EXPECT_EQ(shown_level(), c.shown) << "level " << c.level << (c.flying ? " flying" : "");
    EXPECT_EQ(kelvane_state_record.vbat, static_cast<int32_t>(mv_for_level(c.level)));
  }
  EXPECT_EQ(emergency_get_flags(), 0u);
}

TEST_F(Battery, VoltagesOutsideTheRangeAreClampedAndKeepTheShownLevel) {
  update(11000);
  const int32_t level = shown_level();
  ASSERT_EQ(level, static_cast<int32_t>(vbat_level_of(11000)));

  update(12600);
  EXPECT_EQ(kelvane_state_record.vbat, 12600);
  EXPECT_EQ(levels_.raw, 100u);
  EXPECT_EQ(shown_level(), level);

  update(8000);
  EXPECT_EQ(kelvane_state_record.vbat, 9000);
  EXPECT_EQ(shown_level(), level);
  EXPECT_EQ(g_error_hooks, 1);
  EXPECT_EQ(shown_mv(), 8000);
  EXPECT_EQ(emergency_get_flags(), 0u);
}

TEST_F(Battery, LevelZeroRaisesTheBatteryEmergencyOnce) {
  for (uint32_t mv : {9800u, 9500u}) {
    SetUp();
    const std::string out = update(mv);
    EXPECT_EQ(shown_level(), 0) << mv;
    EXPECT_TRUE(has(out, kVbatLowEmergency)) << mv;
    EXPECT_EQ(emergency_get_flags(), kEmergencyBattery);
    EXPECT_TRUE(kelvane_state_test(STATE_VBAT_LOW));
    EXPECT_FALSE(has(out, kWarning)) << "the emergency comes instead of the warning";
    EXPECT_FALSE(has(update(mv), kVbatLowEmergency));
    const std::string records = read_file("/data/emergency.bin");
    ASSERT_EQ(records.size(), kEmergencyRecordSize) << mv;
    EXPECT_EQ(records[0], 1);
  }
}

TEST_F(Battery, WarningComesOnceAtTheHullModesLevel) {
  for (int32_t without_shell : {0, 1}) {
    SetUp();
    config_set_flight_without_shell(without_shell);
    const uint32_t threshold = without_shell ? 10 : 14;
    EXPECT_FALSE(has(update(mv_for_level(threshold + 1)), kWarning)) << without_shell;
    EXPECT_FALSE(kelvane_state_test(STATE_VBAT_LOW));
    EXPECT_TRUE(has(update(mv_for_level(threshold)), kWarning)) << without_shell;
    EXPECT_TRUE(kelvane_state_test(STATE_VBAT_LOW));
    EXPECT_FALSE(has(update(mv_for_level(threshold - 1)), kWarning)) << without_shell;
    EXPECT_EQ(emergency_get_flags(), 0u);
  }
}

// The thread's reading of the pack, in millivolts as estimation makes them,
// through the rule: a draining pack warns once, then lands the aircraft.
TEST_F(Battery, DrainingPackWarnsThenRaisesTheEmergency) {
  std::string out;
  std::vector<int32_t> shown;
  for (uint32_t pack_mv = 12600; pack_mv >= 9700; pack_mv -= 100) {
    sample_at(pack_mv);
    const auto mv = static_cast<uint32_t>(vbat_get_raw() * kMvPerCount);
    out += update(mv);
    shown.push_back(shown_level());
    EXPECT_EQ(shown_mv(), static_cast<int32_t>(mv));
  }
  EXPECT_GT(shown.front(), 90);
  EXPECT_EQ(shown.back(), 0);
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_LE(shown[i], shown[i - 1]);
  }
  size_t warning = out.find(kWarning);
  ASSERT_NE(warning, std::string::npos);
  EXPECT_EQ(out.find(kWarning, warning + 1), std::string::npos);
  size_t emergency = out.find(kVbatLowEmergency);
  ASSERT_NE(emergency, std::string::npos);
  EXPECT_LT(warning, emergency);
  EXPECT_EQ(out.find(kVbatLowEmergency, emergency + 1), std::string::npos);
  EXPECT_EQ(emergency_get_flags(), kEmergencyBattery);
}

}  // namespace
