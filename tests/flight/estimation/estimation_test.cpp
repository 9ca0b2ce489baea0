/*
 * Runs raw sensor words through the estimation code and compares the results with the physical
 * values they were built from. The first tests call the conversions, filters and gyro calibration
 * directly. The machine tests bind the whole state machine to a context, feed it frames until it
 * leaves calibration, then check trims, drift correction and published values. Configuration,
 * links and module state are global, so the base fixture resets them first and a test changes
 * settings only after that.
 */
#include "flight/estimation/estimation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tests/flight/estimation/est_test_support.h"

namespace {

using est_test::EstimationTest;
using est_test::fill_raw;
using est_test::kGyroXyRadPerCount;
using est_test::kGyroZero;
using est_test::kGyroZRadPerCount;
using est_test::physical_t;

// The link is a plain function pointer and can't carry a test object, so the last report and the
// number of reports are kept in globals.
uint32_t g_reported_mv = 0;
uint32_t g_reported_filtered = 0;
int g_reports = 0;
void capture_vbat(uint32_t mv, uint32_t filtered) {
  g_reported_mv = mv;
  g_reported_filtered = filtered;
  ++g_reports;
}
constexpr est_links_t kBatteryLinks{capture_vbat, nullptr, nullptr, nullptr, nullptr, nullptr};

class Conversion : public EstimationTest {
 protected:
  // The links go in after the base set-up, because its reset clears them.
  void SetUp() override {
    EstimationTest::SetUp();
    g_reports = 0;
    est_set_links(&kBatteryLinks);
  }
};

struct conversion_case_t {
  const char* name;
  physical_t truth;
};

// Default offsets and gains must give back the physical values the sensor
// board encoded.
TEST_F(Conversion, RawWordsGiveTheTrueAccelerationsAndRates) {
  // The braces follow the field order of physical_t: three forces in mg, then the rates about x, y
  // and z.
  const conversion_case_t cases[] = {
      {"level at rest", {0.0f, 0.0f, -1000.0f, 0.0f, 0.0f, 0.0f}},
      {"rolled right", {0.0f, -342.0f, -940.0f, 0.0f, 0.0f, 0.0f}},
      {"nose up, pulling", {174.0f, 0.0f, -1400.0f, 0.0f, 0.4f, 0.0f}},
      {"rolling and yawing", {-20.0f, 35.0f, -990.0f, 0.8f, -0.25f, 1.5f}},
      {"negative rates", {0.0f, 0.0f, -1000.0f, -1.2f, 0.9f, -2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t accs[3];
    uint16_t gyros[3];
    fill_raw(c.truth, accs, gyros);
    acc_calibration_t acc{};
    est_load_acc_calibration(&acc);
    float out[3];
    float trims[3];
    // Seeding from the first sample makes the output right at once, with no settling. One count is
    // one mg and the forces are whole numbers, so nothing is lost: fy = -342 becomes the word 2390
    // and comes back as -342.
    est_init_acc_filters(out, accs, &acc, 600.0f, trims);
    EXPECT_FLOAT_EQ(out[0], c.truth.fx);
    EXPECT_FLOAT_EQ(out[1], c.truth.fy);
    EXPECT_FLOAT_EQ(out[2], c.truth.fz);

    gyro_calibration_t gyro{};
    gyro.offsets[0] = gyro.offsets[1] = gyro.offsets[2] = kGyroZero;
    // No calibration runs here, so the offsets and gains it would have produced are filled in by
    // hand.
    for (int k = 0; k < 3; ++k) {
      gyro.gains[k] = config_record.gyros_gains[k];
    }
    float rates[3];
    float published[3];
    est_init_gyro_filters(rates, published, gyros, &gyro);
    // The words are whole counts: within half a count.
    EXPECT_NEAR(rates[0], c.truth.p, kGyroXyRadPerCount / 2);
    EXPECT_NEAR(rates[1], c.truth.q, kGyroXyRadPerCount / 2);
    EXPECT_NEAR(rates[2], c.truth.r, kGyroZRadPerCount / 2);
    EXPECT_FLOAT_EQ(published[2], rates[2]);

    // At rest the sixth-order filter gives the same values.
    for (int step = 0; step < 50; ++step) {
      // The same words again, so a filter seeded properly has nothing to move towards.
      est_filter_accs(out, accs, &acc, 600.0f);
      est_filter_gyros(rates, gyros, &gyro);
    }
    EXPECT_NEAR(out[1], c.truth.fy, 1e-2f);
    EXPECT_NEAR(rates[2], c.truth.r, kGyroZRadPerCount / 2);
  }
}

TEST_F(Conversion, FilteredAccelerationFollowsAStepWithUnitGain) {
  const physical_t rest;
  physical_t pushed;
  pushed.fx = 300.0f;
  uint16_t accs[3];
  uint16_t gyros[3];
  fill_raw(rest, accs, gyros);
  acc_calibration_t acc{};
  est_load_acc_calibration(&acc);
  float out[3];
  float trims[3];
  est_init_acc_filters(out, accs, &acc, 600.0f, trims);
  fill_raw(pushed, accs, gyros);
  est_filter_accs(out, accs, &acc, 600.0f);
  // The filter lags: the first output has not reached the new value.
  EXPECT_LT(out[0], 300.0f * 0.5f);
  for (int step = 0; step < 100; ++step) {
    est_filter_accs(out, accs, &acc, 600.0f);
  }
  // Once the lag has died out the whole step must be there: a gain other than 1 would scale the
  // accelerations lastingly.
  EXPECT_NEAR(out[0], 300.0f, 0.01f);
}

TEST_F(Conversion, BatteryCountsBecomeMillivolts) {
  battery_filter_t battery{};
  // The first sample seeds the filter and is reported once, so both figures start out equal
  // instead of climbing from 0.
  est_init_battery(406, &battery);
  EXPECT_EQ(g_reports, 1);
  EXPECT_EQ(g_reported_mv, 12596u);  // 406 × 31.025 = 12596.15
  EXPECT_EQ(g_reported_filtered, 12596u);
  EXPECT_FLOAT_EQ(battery.gain, kBatteryMvPerCount);

  // A drop to 380 counts (11789.5 mV) reaches the filtered value slowly.
  est_filter_battery(380, &battery);
  // The millivolts are cut, not rounded: 11789.5 is reported as 11789.
  EXPECT_EQ(g_reported_mv, 11789u);
  // One step may cover less than 97 mV of the 807 mV drop, so a brief sag in the supply hardly
  // shows.
  EXPECT_GT(g_reported_filtered, 12500u);
  for (int step = 0; step < 10000; ++step) {
    est_filter_battery(380, &battery);
  }
  EXPECT_NEAR(static_cast<double>(g_reported_filtered), 11789.0, 2.0);
}

class GyroCalibration : public EstimationTest {
 protected:
  // The result is -1 while calibration goes on and 0 on the frame that is accepted.
  static int32_t feed(uint16_t x, uint16_t y, uint16_t z, gyro_calibration_t* gyro) {
    const uint16_t words[3] = {x, y, z};
    return est_calibrate_gyro_offsets(gyro, words);
  }
  static void fill_ring(gyro_calibration_t* gyro) {
    // A failed ASSERT leaves this helper only, not the test that called it, and it requires the
    // function to return void.
    for (int frame = 0; frame < kGyroCalibrationSamples; ++frame) {
      ASSERT_EQ(feed(1660, 1670, 1650, gyro), -1) << "frame " << frame;
    }
  }
};

TEST_F(GyroCalibration, AcceptsOnTheFirstFrameAfter128SteadyFrames) {
  gyro_calibration_t gyro{};
  fill_ring(&gyro);
  // The frame after the full ring is the one judged, so the earliest success is frame 129.
  ASSERT_EQ(feed(1660, 1670, 1650, &gyro), 0);
  EXPECT_FLOAT_EQ(gyro.offsets[0], 1660.0f);
  EXPECT_FLOAT_EQ(gyro.offsets[1], 1670.0f);
  EXPECT_FLOAT_EQ(gyro.offsets[2], 1650.0f);
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(gyro.gains[k], config_record.gyros_gains[k]);
  }
}

TEST_F(GyroCalibration, JudgesEachAxisAgainstItsThreshold) {
  // The ring holds 1660, 1670 and 1650. On x, 1664 is 4 counts away and passes while 1665 is 5
  // away and fails; on z a single count already exceeds the half count allowed.
  struct row_t {
    const char* name;
    uint16_t x, y, z;
    int32_t result;
  } rows[] = {
      {"x on its threshold of 4 counts", 1664, 1670, 1650, 0},
      {"x beyond it", 1665, 1670, 1650, -1},
      {"y below by its threshold", 1660, 1666, 1650, 0},
      {"z one count off, threshold half a count", 1660, 1670, 1651, -1},
      {"a word of 0 is never steady", 0, 1670, 1650, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared together with a fresh gyro, so that no frame fed by an earlier row can count towards
    // this one.
    est_module_state = est_module_state_t{};
    gyro_calibration_t gyro{};
    fill_ring(&gyro);
    EXPECT_EQ(feed(row.x, row.y, row.z, &gyro), row.result);
  }
}

TEST_F(GyroCalibration, AMovingSensorKeepsCalibrating) {
  gyro_calibration_t gyro{};
  for (int frame = 0; frame < 1000; ++frame) {
    // A slow turn: 10 counts of ramp every 128 frames on x.
    const auto x = static_cast<uint16_t>(1600 + frame / 4);
    // The integer division adds one count every four frames. Once the ring is full, the new word
    // lies about 16 counts above the mean of the 128 before it, well past the threshold of 4.
    ASSERT_EQ(feed(x, 1670, 1650, &gyro), -1) << "frame " << frame;
  }
}

// The whole machine as the acquisition steps it.
class Machine : public Conversion {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    // The base reset leaves these two status words alone, so they are cleared here, before the
    // machine is bound.
    kelvane_state_record.accs_infos.status = 0;
    kelvane_state_record.factory_accs_infos.status = 0;
    context_ = acq_context_t{};
    context_.battery_raw = 406;
    ASSERT_EQ(est_fsm_bind(&context_, kelvane_state_record.accs, kelvane_state_record.gyros),
              &est_fsm);
  }

  // Feeds one frame and returns the state the machine is in after it, so a caller can check the
  // transition frame by frame.
  int32_t step(const physical_t& s) {
    fill_raw(s, context_.frame.accs, context_.frame.gyros);
    context_.frame.temperature = 600;
    EXPECT_EQ(state_machine_step(&est_fsm), 0);
    return est_fsm.state;
  }

  void calibrate() {
    const physical_t rest;
    for (int frame = 0; frame < kGyroCalibrationSamples; ++frame) {
      ASSERT_EQ(step(rest), kEstStateCalibrate);
    }
    // The ring needs 128 frames; the next one passes the check and moves the machine on.
    ASSERT_EQ(step(rest), kEstStateRun);
  }

  acq_context_t context_{};
};

TEST_F(Machine, CalibratesThenRunsAndPublishesTheTrueValues) {
  calibrate();
  EXPECT_FLOAT_EQ(est_context.gyros.offsets[0], kGyroZero);
  EXPECT_FLOAT_EQ(kelvane_state_record.accs[2], -1000.0f);
  EXPECT_EQ(g_reported_filtered, 12596u);

  physical_t turning;
  turning.r = 0.5f;
  for (int frame = 0; frame < 50; ++frame) {
    ASSERT_EQ(step(turning), kEstStateRun);
  }
  // 0.5 rad/s is 138.06 counts, sent as 138, which reads back as 0.4998.
  EXPECT_NEAR(kelvane_state_record.gyros[2], 0.5f, kGyroZRadPerCount / 2);
  EXPECT_NEAR(kelvane_state_record.accs[0], 0.0f, 1e-3f);
  // 129 frames went by before these 50, so calibration frames are not counted.
  EXPECT_EQ(est_context.gyro_count, 50u);
  EXPECT_EQ(kelvane_state_record.gyro_sum_count, 50u);
}

TEST_F(Machine, FlatTrimTakesThePresentAccelerationsWithinTenDegrees) {
  calibrate();
  physical_t tilted;  // about 20 degrees of pitch
  tilted.fx = 342.0f;
  tilted.fz = -940.0f;
  tilted.fy = -50.0f;
  // Flat trim takes filtered accelerations, so the filter gets time to settle on the tilt first.
  for (int frame = 0; frame < 50; ++frame) {
    step(tilted);
  }
  est_request_flat_trim();
  step(tilted);
  // 342 mg forward is beyond the limit and is cut to it, while -50 mg sideways is kept as it is.
  EXPECT_FLOAT_EQ(est_context.trims[0], kAccsInfosLimit);
  EXPECT_NEAR(est_context.trims[1], -50.0f, 0.01f);
  // The request serves one step and is then cleared.
  EXPECT_EQ(est_module_state.flat_trim_request, 0);
  float manual[3];
  est_manual_trims(manual);
  EXPECT_NEAR(manual[0], 10.0f, 1e-3f);  // degrees
}

TEST_F(Machine, DriftCorrectionFollowsTheZOffsetWhileLanded) {
  calibrate();
  const float before = est_context.gyros.offsets[2];
  // The z gyro drifts by two counts: a yaw rate of 2 × 0.0036 rad/s at rest.
  physical_t drifted;
  // The z word runs against the rate, so -2 counts of rate raise the word from 1662 to 1664 and
  // the offset has to follow by +2.
  drifted.r = -2.0f * kGyroZRadPerCount;
  for (int frame = 0; frame < 400; ++frame) {
    step(drifted);
  }
  EXPECT_NEAR(est_context.gyros.offsets[2] - before, 2.0f, 0.05f);
  EXPECT_NEAR(kelvane_state_record.gyros[2], 0.0f, kGyroZRadPerCount / 2);
}

class ManualTrim : public Machine {};

// The trim command takes its angles as raw 32-bit patterns, which is how a NaN or an infinity can
// get in.
uint32_t bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

TEST_F(ManualTrim, FollowsTheLastCommandOnlyWhenEnabled) {
  struct row_t {
    const char* name;
    int32_t enabled;
    float pitch, roll;
    float expected_pitch, expected_roll;  // degrees kept
  } rows[] = {
      {"disabled: ignored", 0, 3.0f, -2.0f, 0.0f, 0.0f},
      {"enabled: kept", 1, 3.0f, -2.0f, 3.0f, -2.0f},
      {"a huge value is limited", 1, 1e30f, -5000.0f, kManualTrimLimit, -kManualTrimLimit},
      {"a NaN drops the command", 1, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f, 0.0f},
      {"an infinity drops the command", 1, 1.0f, -std::numeric_limits<float>::infinity(), 0.0f,
       0.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Restarts the machine for each row. It also restores the default settings, so the enable
    // switch must be set after it.
    SetUp();
    calibrate();
    config_record.manual_trim = row.enabled;
    // The third argument comes back unchanged.
    EXPECT_EQ(est_set_manual_trim(bits(row.pitch), bits(row.roll), 0x1234u), 0x1234u);
    step(physical_t{});
    float manual[3];
    est_manual_trims(manual);
    EXPECT_FLOAT_EQ(manual[0], row.expected_pitch);
    EXPECT_FLOAT_EQ(manual[1], row.expected_roll);
    if (row.enabled != 0) {
      // Degrees become an equivalent acceleration, with the sign turned for roll: 3 degrees of
      // pitch is 0.0524 × kMgPerRad, and -2 degrees of roll gives +0.0349 × kMgPerRad.
      EXPECT_FLOAT_EQ(est_context.trims[0], kDegToRad * row.expected_pitch * kMgPerRad);
      EXPECT_FLOAT_EQ(est_context.trims[1], -kDegToRad * row.expected_roll * kMgPerRad);
    }
    EXPECT_TRUE(std::isfinite(est_context.attitude.theta));
  }
}

TEST_F(ManualTrim, APendingFlatTrimWinsForItsStep) {
  calibrate();
  config_record.manual_trim = 1;
  est_set_manual_trim(bits(5.0f), bits(0.0f), 0);
  est_request_flat_trim();
  // Both requests are pending for this step. The aircraft is level, so flat trim gives 0 where the
  // command would have given 5 degrees.
  step(physical_t{});
  EXPECT_NEAR(est_context.trims[0], 0.0f, 1e-3f);
  float manual[3];
  est_manual_trims(manual);
  EXPECT_NEAR(manual[0], 0.0f, 1e-3f);
}

TEST_F(EstimationTest, AnalogScalingNeedsAFirmwareWithAnalogInputs) {
  const uint16_t counts[4] = {0, 1, 1024, 4095};
  // The sevens show whether a refused call leaves the output untouched.
  uint32_t out[4] = {7, 7, 7, 7};
  config_record.pic_version = 0x50004;
  EXPECT_EQ(acq_scale_analog4(counts, out), -1);
  EXPECT_EQ(out[0], 7u);
  config_record.pic_version = 0x40005;
  EXPECT_EQ(acq_scale_analog4(counts, out), 0);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 8u);
  EXPECT_EQ(out[2], 8250u);
  // At 8250 per 1024 counts, 4095 gives 32991.9 and is cut to 32991; likewise 1 count gives 8.06
  // and becomes 8.
  EXPECT_EQ(out[3], 32991u);
}

}  // namespace
