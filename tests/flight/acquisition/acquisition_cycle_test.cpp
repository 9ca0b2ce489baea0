/*
 * Runs the acquisition loop one cycle at a time on the test's own thread and checks what a cycle
 * leaves in the state record, the navdata staging area and the emergency flags. The fixture swaps
 * two handlers of the global acq_fsm for fakes, installs recording links and then starts the loop,
 * in that order. Tests steer the cycles through the probe's estimation state and attitude, the
 * state bits and the watchdog tick, and read call counts back from the same probe. Much of this is
 * global, which is why TearDown puts it back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "flight/acquisition/acquisition.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "tests/flight/acquisition/acq_test_links.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

using acq_test::probe;
using navdata_probe::staged_float;
using navdata_probe::staged_word;

// Stands for the frame state: one estimation step per cycle, no sensor board.
int32_t fake_frame(void* context) {
  state_machine_step(static_cast<acq_context_t*>(context)->est_fsm);
  return kAcqStateFrame;
}
int32_t fake_idle(void* /*context*/) {
  return kAcqStateIdle;
}

sup_thread_t g_dummy_thread{};

// A loop started as the thread starts it, with the acquisition machine's
// frame and idle states replaced by fakes.
class Cycle : public ::testing::Test {
 protected:
  // One release serves the whole suite: acquisition_start, called in each SetUp on this thread,
  // would otherwise be held back. The flags are initialised first because the release and the
  // cycles use them, and acq_fsm is copied before any fake goes in.
  static void SetUpTestSuite() {
    sup_flag_init(&acq_start_flags);
    sup_flag_init(&navdata_tick_flags);
    sup_flag_init(&video_start_flags);
    navdata_init();
    kelvane_state_record.acquisition_thread = &g_dummy_thread;
    acquisition_release();
    original_ = acq_fsm;
  }

  void SetUp() override {
    acq_fsm = original_;
    acq_fsm.handlers[kAcqStateFrame] = fake_frame;
    acq_fsm.handlers[kAcqStateIdle] = fake_idle;
    acq_fsm.state = kAcqStateFrame;
    acq_test::install_probe_links();
    // With the bit already set the short watchdog stays quiet, so tests that want to see it fire
    // clear the bit first.
    kelvane_state_record.kelvane_state = STATE_COM_WATCHDOG;
    acquisition_start(&loop_);
  }

  void TearDown() override {
    acq_fsm = original_;
    acquisition_set_links(nullptr);
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    kelvane_state_record_t& r = kelvane_state_record;
    r.kelvane_state = 0;
    r.accs[2] = 0.0f;
    r.navdata_thread = nullptr;
    r.video_thread = nullptr;
    kelvane_reset_com_watchdog();
  }

  // Runs cycles and returns what they printed.
  std::string cycles(int count) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
      acquisition_cycle(&loop_);
    }
    return testing::internal::GetCapturedStdout();
  }

  // The watchdog tick at a value: reset, then counted up.
  static void set_tick(uint32_t value) {
    kelvane_reset_com_watchdog();
    for (uint32_t i = 0; i < value; ++i) {
      kelvane_com_watchdog_tick();
    }
  }

  static inline state_machine_t original_{};
  acq_loop_t loop_{};
};

TEST_F(Cycle, StartBindsTheMachinesToTheStateRecord) {
  kelvane_state_record_t& r = kelvane_state_record;
  EXPECT_EQ(probe().bound_context, &loop_.context);
  EXPECT_EQ(loop_.context.est_fsm, &probe().estimation);
  EXPECT_EQ(probe().bound_accs, r.accs);
  EXPECT_EQ(probe().bound_gyros, r.gyros);
  EXPECT_EQ(probe().bound_angles, r.euler_angles);
  EXPECT_EQ(loop_.ctrl_fsm, &probe().control);
  EXPECT_EQ(acq_fsm.context, &loop_.context);
  EXPECT_EQ(acquisition_start_word(), 0);
  EXPECT_EQ(acquisition_release(), -1);
}

TEST_F(Cycle, StartTurnsTheAcquisitionOnAndStartsTheVideoThread) {
  // Flying is the one bit of the three that has to survive the start; the check is for equality,
  // so a leftover of the other two would fail.
  kelvane_state_record.kelvane_state = STATE_ALTITUDE_OK | 0x8 | STATE_FLYING;
  kelvane_state_record.video_thread = &g_dummy_thread;
  sup_flag_clear(&video_start_flags, 0xFFFFFFFF);
  acquisition_start(&loop_);
  EXPECT_EQ(kelvane_state_record.kelvane_state, STATE_ACQ_ON | STATE_FLYING);
  EXPECT_EQ(sup_flag_getvalue(&video_start_flags), kVideoStartBit);
}

TEST_F(Cycle, TheFirstCycleAfterLoadSetsTheWatchdogBit) {
  kelvane_state_set(STATE_COM_WATCHDOG, 0);
  // The counter's value at load is already past the short limit, so one cycle is enough. The 0 in
  // the reset list tells this watchdog from the long one, which passes 1.
  set_tick(kComWatchdogTicksAtLoad);
  cycles(1);
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 1);
  EXPECT_EQ(probe().pcmd_forgotten, 1);
  EXPECT_EQ(probe().input_resets, std::vector<int32_t>{0});
}

TEST_F(Cycle, ShortWatchdogWaitsForMoreThanFiftyCyclesAndForTheInputLock) {
  kelvane_state_set(STATE_COM_WATCHDOG, 0);
  set_tick(kAcqShortWatchdogTicks - 1);
  cycles(1);  // tick 50
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 0);
  probe().input_locked = 1;
  // Ticks 51 to 53 are past the limit, but the lock holds the reset back; it happens at tick 54,
  // the first cycle after the lock is gone.
  cycles(3);
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 0);
  EXPECT_EQ(probe().pcmd_forgotten, 0);
  probe().input_locked = 0;
  cycles(1);
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 1);
  // Once set, the bit stays and the input is not reset again.
  cycles(2);
  EXPECT_EQ(probe().input_resets, std::vector<int32_t>{0});
}

TEST_F(Cycle, LongWatchdogRaisesTheLinkEmergencyAfter120000Cycles) {
  set_tick(kAcqLongWatchdogTicks - 1);
  EXPECT_EQ(cycles(1), "");  // tick 120000
  EXPECT_EQ(emergency_get_flags(), 0u);
  EXPECT_EQ(cycles(1), "!!! Emergency landing from kelvane:973. Reason is Wifi disconnection !!!");
  EXPECT_EQ(emergency_get_flags(), kEmergencyLink);
  EXPECT_EQ(kelvane_state_test(STATE_COM_LOST), 1);
  // Every further cycle forces the landing again; the raise itself is once.
  EXPECT_EQ(cycles(2), "");
  // One reset from cycle 120001 and two from the cycles after it. SetUp left the watchdog bit set,
  // so no 0 from the short watchdog comes before them.
  EXPECT_EQ(probe().input_resets, (std::vector<int32_t>{1, 1, 1}));
}

struct output_case_t {
  const char* name;
  bool acquisition_on;
  bool machine_idle;
  int32_t estimation_state;
  bool attitude_published;
  bool control_stepped;
};

TEST_F(Cycle, ControlRunsOnlyWithTheAcquisitionOnAndEstimationRunning) {
  const output_case_t cases[] = {
      {"running", true, false, kEstStateRun, true, true},
      {"calibrating", true, false, 1, true, false},
      {"after a frame time-out", false, false, kEstStateRun, false, false},
      {"board start failed", true, true, kEstStateRun, false, false},
  };
  for (const output_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand for a fresh probe per row: the hook count below must be 3 in each. The
    // framework's own SetUp and TearDown run around the loop as well, so both have to bear being
    // repeated.
    SetUp();
    probe().estimation.state = c.estimation_state;
    probe().estimation_next = c.estimation_state;
    probe().attitude[0] = 0.5f;
    kelvane_state_set(STATE_ACQ_ON, c.acquisition_on ? 1 : 0);
    acq_fsm.state = c.machine_idle ? kAcqStateIdle : kAcqStateFrame;
    // Neither SetUp nor TearDown clears the angle, so a 0.5 from the first row would look like a
    // published value in a later one.
    kelvane_state_record.euler_angles[0] = 0.0f;
    cycles(3);
    EXPECT_EQ(kelvane_state_record.euler_angles[0], c.attitude_published ? 0.5f : 0.0f);
    EXPECT_EQ(probe().control_steps, c.control_stepped ? 3 : 0);
    EXPECT_EQ(probe().loop_hooks, 3);
    TearDown();
  }
}

TEST_F(Cycle, TheCyclePublishesTheAttitudeInMillidegrees) {
  probe().attitude[0] = 0.1f;
  probe().attitude[1] = -0.2f;
  probe().attitude[2] = 3.0f;
  cycles(1);
  // Radians times 180000/pi, cut towards zero: 0.1 gives 5729.58 and is staged as 5729.
  EXPECT_EQ(staged_float(0, 12), 5729.0f);
  EXPECT_EQ(staged_float(0, 16), -11459.0f);
  EXPECT_EQ(staged_float(0, 20), 171887.0f);
  // The sum of the first two angles squared, 0.01 + 0.04; the third, 3.0, does not enter.
  EXPECT_FLOAT_EQ(kelvane_state_record.tilt2, 0.05f);
  EXPECT_EQ(kelvane_state_record.euler_angles[2], 3.0f);
}

struct limit_case_t {
  float theta;
  float acc_z;
  int32_t estimation_state;
  bool raises;
};

TEST_F(Cycle, TiltAndVerticalAccelerationLimitsAreStrict) {
  const float at_limit = std::sqrt(kAcqTilt2Limit);
  // The rows at the limit mean nothing unless the rounded root squares back to exactly the limit,
  // since nextafter moves by one float.
  ASSERT_EQ(at_limit * at_limit, kAcqTilt2Limit);
  ASSERT_EQ(std::bit_cast<uint32_t>(kAcqTilt2Limit), 0x401de9e7u);
  const limit_case_t cases[] = {
      {at_limit, 0.0f, kEstStateRun, false},
      {std::nextafter(at_limit, 2.0f), 0.0f, kEstStateRun, true},
      {-std::nextafter(at_limit, 2.0f), 0.0f, kEstStateRun, true},
      {0.0f, 500.0f, kEstStateRun, false},
      {0.0f, std::nextafter(500.0f, 600.0f), kEstStateRun, true},
      {0.0f, -1500.0f, kEstStateRun, false},
      // Only checked while control runs.
      {2.0f, 900.0f, 1, false},
  };
  for (const limit_case_t& c : cases) {
    SCOPED_TRACE(c.theta);
    SetUp();
    probe().estimation.state = c.estimation_state;
    probe().estimation_next = c.estimation_state;
    probe().attitude[0] = c.theta;
    kelvane_state_record.accs[2] = c.acc_z;
    const std::string out = cycles(1);
    EXPECT_EQ(emergency_get_flags(), c.raises ? kEmergencyAngles : 0u);
    EXPECT_EQ(out.find("kelvane:563. Reason is Angles out of range") != std::string::npos,
              c.raises);
    TearDown();
  }
}

TEST_F(Cycle, EveryCyclePublishesStateLoopTimeAndTimeAndWakesNavdata) {
  cycles(1);
  // No control cycle yet: the loop time is still 0.
  EXPECT_EQ(staged_word(17, 4), 0u);
  // navdata_thread is still null here, and the tick is given only once the record holds a handle.
  EXPECT_EQ(sup_flag_getvalue(&navdata_tick_flags) & kNavdataTickBit, 0u);

  kelvane_state_record.navdata_thread = &g_dummy_thread;
  probe().estimation.state = kEstStateRun;
  probe().estimation_next = kEstStateRun;
  const packed_time_t before = packed_time_now();
  cycles(1);
  navdata_build_packet(kNavdataModeFull);
  const uint8_t* header = navdata_packet();
  // Bytes 4 to 7 hold the state word, lowest byte first; the top byte is widened to unsigned
  // before the shift so that bit 31 does not land in a signed int.
  const uint32_t staged_state = static_cast<uint32_t>(header[4]) | header[5] << 8 |
                                header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
  EXPECT_EQ(staged_state, kelvane_state_record.kelvane_state);
  EXPECT_GE(packed_time_diff_us(staged_word(1, 4), before), 0);
  EXPECT_EQ(static_cast<int32_t>(staged_word(17, 4)), loop_.loop_time_us);
  EXPECT_GE(loop_.loop_time_us, 0);
  EXPECT_EQ(sup_flag_getvalue(&navdata_tick_flags) & kNavdataTickBit, kNavdataTickBit);
}

}  // namespace
