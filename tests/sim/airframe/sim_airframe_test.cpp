// The airframe on the simulated board: its settings from the environment,
// and its real-time thread feeding the power chip.
#include "sim/airframe/sim_airframe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "sim/devices/sim_devices.h"

namespace {

using sim::AirframeScenario;
using sim::AirframeSettings;

constexpr const char* kVariables[] = {"KELVANE_SIM_PHYSICS", "KELVANE_SIM_SCENARIO",
                                      "KELVANE_SIM_AIRFRAME_HZ", "KELVANE_SIM_BATTERY_MV"};

class AirframeEnvironment : public ::testing::Test {
 protected:
  // Clearing before each test as well as after it keeps variables set in the calling shell from
  // changing the expected defaults.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) {
      unsetenv(name);
    }
  }
};

TEST_F(AirframeEnvironment, DefaultsWithoutSettings) {
  AirframeSettings s;
  ASSERT_EQ(sim::airframe_settings_from_env(&s), 0);
  EXPECT_TRUE(s.physics);
  EXPECT_EQ(s.scenario, AirframeScenario::kGround);
  EXPECT_EQ(s.rate_hz, 1000);
  EXPECT_EQ(s.battery_mv, sim::kAirframeBatteryFullMv);
}

TEST_F(AirframeEnvironment, TakesEachValidSetting) {
  setenv("KELVANE_SIM_PHYSICS", "0", 1);
  setenv("KELVANE_SIM_SCENARIO", "drop", 1);
  setenv("KELVANE_SIM_AIRFRAME_HZ", "200", 1);
  setenv("KELVANE_SIM_BATTERY_MV", "10500", 1);
  AirframeSettings s;
  ASSERT_EQ(sim::airframe_settings_from_env(&s), 0);
  EXPECT_FALSE(s.physics);
  EXPECT_EQ(s.scenario, AirframeScenario::kDrop);
  EXPECT_EQ(s.rate_hz, 200);
  EXPECT_EQ(s.battery_mv, 10500u);

  sim::AirframeState state;
  sim::airframe_scenario_state(s, &state);
  // z points down, so the height is the negated z. Subtracting the foot depth turns the height of
  // the airframe's origin into that of its feet, which is what the drop height measures.
  EXPECT_NEAR(-state.position_m[2] - sim::kAirframeFootDepthM, sim::kAirframeDropHeightM, 1e-9);
  EXPECT_EQ(state.feet_on_ground, 0);
}

TEST_F(AirframeEnvironment, RefusesValuesItDoesNotTake) {
  struct Case {
    const char* name;
    const char* value;
  };
  // "1000x" starts with an accepted rate and is still refused, so the whole string has to parse.
  // "500" is a clean number but not an accepted rate.
  for (const Case c :
       {Case{"KELVANE_SIM_PHYSICS", "yes"}, Case{"KELVANE_SIM_SCENARIO", "hover"},
        Case{"KELVANE_SIM_AIRFRAME_HZ", "500"}, Case{"KELVANE_SIM_AIRFRAME_HZ", "1000x"},
        Case{"KELVANE_SIM_BATTERY_MV", "13000"}, Case{"KELVANE_SIM_BATTERY_MV", "-1"}}) {
    // Removes the previous case's variable, so that only the one set next can cause the refusal.
    clear();
    setenv(c.name, c.value, 1);
    AirframeSettings s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sim::airframe_settings_from_env(&s), EINVAL) << c.name << "=" << c.value;
    // The message has to name the variable, so that a user who set several knows which one was
    // refused.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.name), std::string::npos);
    // A refused value must not leak into the settings: after "500" the rate still reads 1000.
    EXPECT_TRUE(s.physics);
    EXPECT_EQ(s.rate_hz, 1000);
    EXPECT_EQ(s.battery_mv, sim::kAirframeBatteryFullMv);
  }
}

TEST_F(AirframeEnvironment, PhysicsOffStartsNothingThenOnStartsTheThread) {
  // Physics off is tried first to show that such a start reports success without a thread and does
  // not block a later real start.
  setenv("KELVANE_SIM_PHYSICS", "0", 1);
  ASSERT_EQ(sim_airframe_start(), 0);
  EXPECT_FALSE(sim::sim_airframe().running());

  setenv("KELVANE_SIM_PHYSICS", "1", 1);
  setenv("KELVANE_SIM_BATTERY_MV", "11000", 1);
  ASSERT_EQ(sim_airframe_start(), 0);
  ASSERT_TRUE(sim::sim_airframe().running());
  // Generous: the thread keeps real time, but a loaded machine or an
  // emulator may be slow.
  ASSERT_TRUE(sim::sim_airframe().wait_for_steps(50, 30000));
  const sim::AirframeState state = sim::sim_airframe().state();
  EXPECT_EQ(state.feet_on_ground, 4);
  // The thread keeps stepping between the state copy and this reading, so the two may come from
  // different steps; hence the tolerance of 2 mV.
  EXPECT_NEAR(sim::power_chip().battery_mv(), sim::airframe_battery_mv(state), 2u);
  // Even at rest the pack reads below its setting, so a reading of exactly 11000 would mean the
  // chip got the setting and not the model's voltage.
  EXPECT_LT(sim::power_chip().battery_mv(), 11000u);
  // A second start changes nothing.
  EXPECT_EQ(sim_airframe_start(), 0);
}

}  // namespace
