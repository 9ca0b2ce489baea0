// The loop on the simulated board: the sensor microcontroller streams its
// frames on "/dev/ttyPA2", the four motor controllers listen on
// "/dev/ttyPA1". The loop runs on a thread of its own started from a thread
// table row, held back until a Master releases it after the motors' start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "board/board.h"
#include "flight/acquisition/acquisition.h"
#include "flight/motors/motors.h"
#include "flight/motors/motors_boot.h"
#include "flight/navdata/navdata.h"
#include "flight/sensor_board/pic_firmware.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "platform/drivers/gpio.h"
#include "platform/os/sup_thread.h"
#include "platform/os/thread_table.h"
#include "sim/devices/sim_devices.h"
#include "sim/motors/sim_motors.h"
#include "sim/sensor_mcu/sensor_firmware.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace {

// 60 s of frames at 5 ms. The board paces them in real time, so the run
// takes a minute on any machine, emulated or not.
constexpr int32_t kFrames = 12000;
// Cycles of the idle state (100 ms each) and cycles after the time-out.
constexpr int32_t kIdleCycles = 5;
constexpr int32_t kOffCycles = 3;
// The simulated board's thread can be held up by a loaded or emulated host
// far beyond the 5 ms of its frame period: the frame read waits that long
// while the board streams. The silent board's part keeps the board's own
// budget, so that its time-out comes as on the board.
constexpr int32_t kStreamingReadBudgetUs = 500000;
// Bounded waits, generous for a loaded or emulated machine.
constexpr auto kLoopTimeout = std::chrono::seconds(400);
constexpr int kSettleMs = 10000;

// What the loop saw, written by its thread and read once it is done.
struct run_t {
  std::atomic<bool> done{false};
  int32_t cycles = 0;
  int32_t frames = 0;  // accepted in the frame state
  int32_t out_of_sequence = 0;
  int32_t resyncs = 0;
  uint16_t last_sequence = 0;
  uint32_t pwm_frames_streaming = 0;  // PWM frames while the board streamed
  uint32_t pwm_frames_before_idle = 0;
  uint32_t pwm_frames_after_idle = 0;
  std::array<uint16_t, 4> pwm_after_idle{};
  bool acquisition_went_off = false;
  uint32_t pwm_frames_at_off = 0;
  uint32_t pwm_frames_after_off = 0;
  std::array<uint16_t, 4> pwm_after_off{};
};
run_t g_run;

sim::MotorControllers& motors() {
  return sim::motor_controllers();
}
sim::SensorMcu& board() {
  return sim::sensor_mcu();
}

// The PWM frames the first controller has decoded, once the line has
// carried at least `expected` of them (or the wait has ended).
uint32_t pwm_frames_reaching(uint32_t expected) {
  for (int waited = 0; waited < kSettleMs && motors().status(0).frames < expected; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return motors().status(0).frames;
}

void count_cycle(run_t& run, const acq_loop_t& loop) {
  ++run.cycles;
  if (acq_fsm.state == kAcqStateResync) {
    ++run.resyncs;
  }
  if (acq_fsm.previous == kAcqStateFrame && acq_fsm.state == kAcqStateFrame) {
    const uint16_t sequence = loop.context.frame.sequence;
    if (run.frames > 0 && sequence != static_cast<uint16_t>(run.last_sequence + 1)) {
      ++run.out_of_sequence;
    }
    run.last_sequence = sequence;
    ++run.frames;
  }
}

// The loop as the thread body runs it, in three parts: the board streams
// until kFrames frames are read; the machine idles for a few cycles; the
// board falls silent, the read times out and the acquisition goes off.
void counted_loop(void* /*arg*/) {
  run_t& run = g_run;
  acq_loop_t loop{};
  acquisition_start(&loop);
  adc_link()->read_budget_us = kStreamingReadBudgetUs;
  while (run.frames < kFrames && run.cycles < 2 * kFrames) {
    acquisition_cycle(&loop);
    count_cycle(run, loop);
  }
  run.pwm_frames_streaming = motors().status(0).frames;

  run.pwm_frames_before_idle = pwm_frames_reaching(run.pwm_frames_streaming);
  acq_fsm.state = kAcqStateIdle;
  for (int32_t i = 0; i < kIdleCycles; ++i) {
    acquisition_cycle(&loop);
  }
  run.pwm_frames_after_idle = pwm_frames_reaching(run.pwm_frames_before_idle + kIdleCycles);
  run.pwm_after_idle = motors().pwm();

  adc_link()->read_budget_us = kPicReadBudgetUs;
  board().set_silent(true);
  // Frames queued while the machine idled are dropped by the resync.
  acq_fsm.state = kAcqStateResync;
  for (int32_t i = 0; i < 20 && kelvane_state_test(STATE_ACQ_ON) != 0; ++i) {
    acquisition_cycle(&loop);
  }
  run.acquisition_went_off = kelvane_state_test(STATE_ACQ_ON) == 0;
  run.pwm_frames_at_off = pwm_frames_reaching(run.pwm_frames_after_idle + 1);
  for (int32_t i = 0; i < kOffCycles; ++i) {
    acquisition_cycle(&loop);
  }
  run.pwm_frames_after_off = pwm_frames_reaching(run.pwm_frames_at_off + kOffCycles);
  run.pwm_after_off = motors().pwm();
  run.done.store(true);
}

thread_table_entry_t g_table[] = {
    {"Acquisition", 9, 8192, nullptr, nullptr, counted_loop, nullptr, 0},
    {},
};

// The bring-up as the program does it before its threads: the simulated
// board, the OS layer, the sensor board's firmware check.
class AcquisitionOnSimBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_devices_start(), 0);
    ASSERT_EQ(sim_sensor_mcu_start(), 0);
    ASSERT_EQ(sim_motors_start(), 0);
    board().restore_factory();
    ASSERT_EQ(sim::sensor_firmware_write_files(sim::kSensorFirmwareVersion), 0);
    ASSERT_EQ(sup_posix_thread_init(), 0);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
    ASSERT_TRUE(vp_com_succeeded(pic_check_version()));
    ASSERT_EQ(adc_get_link_state(), kAdcLinkOpen);
    ASSERT_EQ(sup_flag_init(&acq_start_flags), 0);
    ASSERT_EQ(sup_flag_init(&navdata_tick_flags), 0);
    ASSERT_EQ(sup_flag_init(&video_start_flags), 0);
    navdata_init();
    board().clear_commands();
  }
};

TEST_F(AcquisitionOnSimBoard, ReadsEveryFrameInSequenceAndDrivesTheMotorsAsItsStateSays) {
  ASSERT_EQ(thread_table_start_all(g_table), 0);
  const auto handle_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::atomic_ref(kelvane_state_record.acquisition_thread).load() == nullptr &&
         std::chrono::steady_clock::now() < handle_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(std::atomic_ref(kelvane_state_record.acquisition_thread).load(), nullptr);
  // Held back until the Master's release: nothing has reached the board.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(acquisition_start_word(), 1);
  EXPECT_EQ(acq_fsm.state, kAcqStateStart);
  EXPECT_FALSE(board().streaming());

  // The Master: the motor controllers, then the release.
  ASSERT_EQ(motors_init(), 0);
  ASSERT_EQ(motors_driver.ready.load(), 1);
  const uint32_t frames_before = motors().status(0).frames;
  ASSERT_EQ(acquisition_release(), 0);

  const auto deadline = std::chrono::steady_clock::now() + kLoopTimeout;
  while (!g_run.done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(g_run.done.load()) << "the loop did not finish; frames " << g_run.frames;
  const run_t& run = g_run;

  // Start, board start, then one frame per cycle, each the next in
  // sequence, and no resync.
  EXPECT_EQ(run.frames, kFrames);
  EXPECT_EQ(run.cycles, kFrames + 2);
  EXPECT_EQ(run.out_of_sequence, 0);
  EXPECT_EQ(run.resyncs, 0);
  const std::vector<uint8_t> sent = board().commands();
  EXPECT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], kAdcCmdUltrasound25Hz);
  EXPECT_EQ(sent[1], kAdcCmdStart);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), kAdcCmdResync), 0);

  // Estimation is absent, so it never leaves its calibrating state: no PWM
  // frame at all while the board streamed.
  EXPECT_EQ(run.pwm_frames_streaming, frames_before);
  // Idle: one zero frame per cycle.
  EXPECT_EQ(run.pwm_frames_after_idle, run.pwm_frames_before_idle + kIdleCycles);
  EXPECT_EQ(run.pwm_after_idle, (std::array<uint16_t, 4>{0, 0, 0, 0}));
  // After the frame time-out the acquisition is off: a zero frame per cycle.
  EXPECT_TRUE(run.acquisition_went_off);
  EXPECT_EQ(kelvane_state_test(STATE_ADC_TIMEOUT | STATE_EMERGENCY), 1);
  EXPECT_EQ(run.pwm_frames_after_off, run.pwm_frames_at_off + kOffCycles);
  EXPECT_EQ(run.pwm_after_off, (std::array<uint16_t, 4>{0, 0, 0, 0}));
}

}  // namespace
