/*
 * Feeds echoes one at a time into the ultrasound code and checks the published altitudes, the deaf
 * bit and the vertical speed. An echo first goes through the altitude conversion, which takes out
 * jumps seen in flight, then through the supervision, which judges whether the sensor still hears.
 * Both keep global state, so a result depends on the order of the echoes since the fixture's
 * reset. The vertical speed tests bypass that path and write the altitude record themselves.
 */
#include "flight/estimation/ultrasound.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/flight/estimation/est_test_support.h"

namespace {

using est_test::EstimationTest;

// Stands in for an input the code reads through a link, so a test can raise and lower it between
// echoes.
int32_t g_bit2 = 0;
int32_t bit2() {
  return g_bit2;
}
constexpr est_links_t kBit2Links{nullptr, bit2, nullptr, nullptr, nullptr, nullptr};

// The echo count whose altitude is exactly mm.
uint16_t counts_for(int32_t mm) {
  // The division is cut and can land a count low, so the loop climbs until the converted value
  // reaches mm. For 500 it starts at 1838, which converts to 499, and stops at 1839.
  auto c = static_cast<uint16_t>(static_cast<float>(mm) / kUltrasoundMmPerCount);
  while (static_cast<int32_t>(static_cast<float>(c) * kUltrasoundMmPerCount) < mm) {
    ++c;
  }
  return c;
}

class Ultrasound : public EstimationTest {
 protected:
  void SetUp() override {
    EstimationTest::SetUp();
    g_bit2 = 0;
    est_set_links(&kBit2Links);
  }

  // One frame carrying a new echo: the altitude, then the supervision the
  // flight states run.
  static void echo(int32_t mm) {
    // Without the flag the altitude step ignores the word. The supervision runs second, so a
    // change it makes to the deaf bit affects altitudes from the next echo on.
    kelvane_state_record.ultrasound_flag = 1;
    est_ultrasound_altitude(counts_for(mm));
    us_deaf_supervision();
  }

  static bool deaf() { return kelvane_state_test(STATE_US_DEAF) != 0; }
};

TEST_F(Ultrasound, EchoCountsBecomeMillimetres) {
  const struct {
    uint16_t counts;
    int32_t mm;
  } rows[] = {{0, 0}, {1, 0}, {4, 1}, {1838, 499}, {1839, 500}, {0x7FFF, 8912}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.counts);
    kelvane_state_record.ultrasound_flag = 1;
    est_ultrasound_altitude(row.counts);
    // On the ground no jump offset applies, so the three altitudes agree.
    EXPECT_EQ(kelvane_get_ultrasound_raw(), row.mm);
    EXPECT_EQ(kelvane_get_altitude(), row.mm);
    EXPECT_EQ(kelvane_get_altitude_ctrl(), row.mm);
  }
}

TEST_F(Ultrasound, AFrameWithoutANewEchoPublishesNothing) {
  echo(400);
  kelvane_state_record.ultrasound_flag = 0;
  est_ultrasound_altitude(counts_for(900));
  EXPECT_EQ(kelvane_get_ultrasound_raw(), 400);
}

TEST_F(Ultrasound, AFloorStepInFlightIsRemoved) {
  set_flying(true);
  echo(500);  // the first echo in flight steps from 0
  // The rise from 0 to 500 counts as a jump. Its offset must leave the control altitude before the
  // next step can be measured on its own.
  for (int quiet = 0; quiet < 6; ++quiet) {
    echo(500);
  }
  ASSERT_EQ(kelvane_get_altitude_ctrl(), 500)
      << "the take-off step is dropped after five quiet echoes";
  // Taken as a reference, because the two altitudes treat the take-off step differently.
  const int32_t altitude = kelvane_get_altitude();
  const int32_t control = kelvane_get_altitude_ctrl();

  // A table passes below: the echo is 200 mm shorter.
  echo(300);
  // The word is 1 on the jump echo alone; the offsets absorb the 200 mm, so neither altitude
  // moves.
  EXPECT_EQ(kelvane_get_ultrasound_word(), 1);
  EXPECT_EQ(kelvane_get_altitude(), altitude);
  EXPECT_EQ(kelvane_get_altitude_ctrl(), control);
  for (int quiet = 1; quiet <= 4; ++quiet) {
    echo(300);
    EXPECT_EQ(kelvane_get_ultrasound_word(), 0);
    EXPECT_EQ(kelvane_get_altitude_ctrl(), control) << "quiet echo " << quiet;
  }
  echo(300);
  // After five quiet echoes the control altitude accepts the new floor and drops from 500 to 300,
  // while the other altitude keeps its offset.
  EXPECT_EQ(kelvane_get_altitude_ctrl(), control - 200);
  EXPECT_EQ(kelvane_get_altitude(), altitude);
}

TEST_F(Ultrasound, AChangeOfExactlyTheThresholdIsNoJump) {
  set_flying(true);
  echo(500);
  echo(500 + kJumpThreshold);
  EXPECT_EQ(kelvane_get_ultrasound_word(), 0);
  // Measured from the echo before it, this change is kJumpThreshold + 1, the smallest that counts.
  echo(500 + 2 * kJumpThreshold + 1);
  EXPECT_EQ(kelvane_get_ultrasound_word(), 1);
}

TEST_F(Ultrasound, LandingClearsTheOffsets) {
  set_flying(true);
  echo(500);
  echo(800);
  // Proves an offset is in force before landing, or the checks below would pass without anything
  // being cleared.
  ASSERT_NE(kelvane_get_altitude(), 800);
  set_flying(false);
  echo(300);
  EXPECT_EQ(kelvane_get_altitude(), 300);
  EXPECT_EQ(kelvane_get_altitude_ctrl(), 300);
  EXPECT_EQ(us_altitude_state.offset_long, 0);
}

TEST_F(Ultrasound, EightLowEchoesMakeTheSensorDeaf) {
  for (int n = 1; n <= 7; ++n) {
    // An echo equal to the limit already counts as low.
    echo(kUltrasoundDeafEcho);
    EXPECT_FALSE(deaf()) << "echo " << n;
    EXPECT_EQ(kelvane_state_test(STATE_ALTITUDE_OK), 1);
  }
  echo(kUltrasoundDeafEcho);
  EXPECT_TRUE(deaf());
  EXPECT_EQ(kelvane_state_test(STATE_ALTITUDE_OK), 0);
  // The eighth echo was published before the supervision set the bit, so the substitute altitude
  // is checked on the ninth. The raw value still shows the real echo.
  echo(kUltrasoundDeafEcho);
  EXPECT_EQ(kelvane_get_altitude_ctrl(), kUltrasoundDeafAltitude);
  EXPECT_EQ(kelvane_get_ultrasound_raw(), kUltrasoundDeafEcho);
}

TEST_F(Ultrasound, AHighEchoInBetweenRestartsTheCount) {
  for (int n = 0; n < 7; ++n) {
    echo(40);
  }
  // Fourteen low echoes in total, but no run of eight.
  echo(300);
  for (int n = 0; n < 7; ++n) {
    echo(40);
  }
  EXPECT_FALSE(deaf());
}

TEST_F(Ultrasound, TwoHighEchoesInARowRestoreHearing) {
  for (int n = 0; n < 8; ++n) {
    echo(30);
  }
  ASSERT_TRUE(deaf());
  echo(400);
  EXPECT_TRUE(deaf());
  // A low echo between two high ones breaks the run, so the next 400 is again the first of the two
  // needed.
  echo(30);
  echo(400);
  EXPECT_TRUE(deaf());
  echo(400);
  EXPECT_FALSE(deaf());
  EXPECT_EQ(kelvane_state_test(STATE_ALTITUDE_OK), 1);
}

TEST_F(Ultrasound, EachRisingEdgeOfBit2SwitchesTheDeafnessSimulation) {
  // At 600 mm the echoes are well heard, so deafness here can come only from the simulation.
  g_bit2 = 1;
  for (int n = 0; n < 8; ++n) {
    echo(600);
  }
  EXPECT_TRUE(deaf());
  g_bit2 = 0;
  echo(600);
  echo(600);
  EXPECT_TRUE(deaf()) << "the simulation stays on until the next rising edge";
  // The second rising edge turns the simulation off, and two high echoes then restore hearing as
  // usual.
  g_bit2 = 1;
  echo(600);
  echo(600);
  EXPECT_FALSE(deaf());
}

TEST_F(Ultrasound, AStormOfJumpsHoldsTheDeafBits) {
  set_flying(true);
  echo(500);
  for (int n = 0; n < 8; ++n) {
    echo(500);
  }
  int jumps = 0;
  for (int n = 0; n < 6; ++n) {
    // Alternating between 800 and 500 makes each echo a jump of 300 mm.
    echo(n % 2 == 0 ? 800 : 500);
    ++jumps;
  }
  EXPECT_TRUE(deaf()) << jumps << " jumps among the last 16 echoes";
  // The low-echo count is not what set the bit: the sensor's own deaf state stays clear.
  EXPECT_EQ(us_deaf_state.deaf, 0);
  // Enough quiet echoes to push the jumps out of the window.
  for (int n = 0; n < kJumpWindowLong; ++n) {
    echo(500);
  }
  EXPECT_FALSE(deaf());
}

// A program with slower deafness passes its own counts.
TEST_F(Ultrasound, DeafnessCountsArePassedAsData) {
  est_tuning_t slow = kEstTuning;
  slow.deaf_low_echoes = 16;
  slow.deaf_high_echoes = 4;
  slow.deaf_jump_storm = 0;
  est_set_tuning(&slow);
  // Fifteen low echoes would be deaf twice over with the default count of eight.
  for (int n = 0; n < 15; ++n) {
    echo(40);
  }
  EXPECT_FALSE(deaf());
  echo(40);
  EXPECT_TRUE(deaf());
  for (int n = 0; n < 3; ++n) {
    echo(400);
  }
  EXPECT_TRUE(deaf());
  echo(400);
  EXPECT_FALSE(deaf());
}

class VerticalSpeed : public EstimationTest {
 protected:
  static constexpr int kStepsPerEcho = 8;  // 25 echoes per second

  // Runs seconds of frames at 200 Hz with the echo altitude following
  // start + rate × t (mm, mm/s) and no acceleration; returns the last
  // estimate and the largest magnitude seen.
  static float run(float seconds, float start, float rate, float* largest = nullptr) {
    float estimate = 0.0f;
    float peak = 0.0f;
    const int steps = static_cast<int>(seconds * 200.0f);
    for (int i = 0; i < steps; ++i) {
      const bool new_echo = i % kStepsPerEcho == 0;
      // The altitude changes on echo frames only, one in eight, while the estimator runs on all of
      // them.
      kelvane_state_record.ultrasound_flag = new_echo ? 1 : 0;
      if (new_echo) {
        const float t = static_cast<float>(i) * kEstStepSeconds;
        kelvane_set_ultrasound(static_cast<int32_t>(std::lround(start + rate * t)), 0, 0);
      }
      // With no acceleration given, the speed has to come from the echoes.
      estimate = est_vertical_speed(0.0f);
      peak = std::fmax(peak, std::fabs(estimate));
    }
    if (largest != nullptr) {
      *largest = peak;
    }
    return estimate;
  }

  static void reset_at(int32_t altitude) {
    // Set before the reset, so that the estimator starts from this altitude and does not see a
    // step from 0.
    kelvane_set_ultrasound(altitude, 0, 0);
    us_vertical_speed_reset(1);
  }
};

TEST_F(VerticalSpeed, IsPositiveDownwards) {
  const struct {
    const char* name;
    float climb;     // mm/s, up
    // Altitude grows upwards and the estimate downwards, hence the opposite signs.
    float expected;  // mm/s, down
  } rows[] = {
      {"descending", -400.0f, 400.0f}, {"climbing", 300.0f, -300.0f}, {"still", 0.0f, 0.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    us_vz_state = us_vz_state_t{};
    reset_at(1500);
    EXPECT_NEAR(run(4.0f, 1500.0f, row.climb), row.expected, 15.0f);
  }
}

TEST_F(VerticalSpeed, StartsFromRestAfterAReset) {
  reset_at(450);
  float largest = 0.0f;
  run(2.0f, 450.0f, 0.0f, &largest);
  // Checks the peak of the whole run, since a start-up transient would have died out by its end.
  EXPECT_LT(largest, 1.0f);
}

TEST_F(VerticalSpeed, TheThirdJumpEchoInARowIsMeasured) {
  reset_at(500);
  kelvane_state_record.ultrasound_flag = 1;
  // The jump mark stays set for the three calls. Two are held back at 0, and the third accepts the
  // 200 mm change as real.
  kelvane_state_record.ultrasound_word = 1;
  kelvane_set_ultrasound(700, 0, 0);
  est_vertical_speed(0.0f);
  est_vertical_speed(0.0f);
  EXPECT_EQ(us_vz_state.measured, 0.0f);
  est_vertical_speed(0.0f);
  EXPECT_GT(us_vz_state.measured, 1000.0f);
}

TEST_F(VerticalSpeed, TheSlowEchoRateTakesItsOwnDerivative) {
  // Set before the reset, which is where the derivative coefficients are chosen.
  config_record.ultrasound_freq = kUltrasoundFreqSlow;
  reset_at(500);
  EXPECT_FLOAT_EQ(us_vz_state.derivative_b[0], kVzDerivativeSlowB[0]);
  EXPECT_FLOAT_EQ(us_vz_state.derivative_a[1], kVzDerivativeSlowA[1]);
}

}  // namespace
