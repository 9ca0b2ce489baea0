// The motor cut-out and the re-arm sequence against the simulated GPIO bank
// and a controller line that echoes and records every byte.
#include "flight/main/bringup/cutout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "flight/main/bringup/bringup.h"
#include "flight/main/emergency.h"
#include "flight/motors/motors.h"
#include "flight/state/kelvane_state.h"
#include "platform/drivers/gpio.h"
#include "sim/devices/sim_devices.h"
#include "sim/serial/pty_line.h"
#include "tests/flight/main/emergency/log_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The controllers' end of "/dev/ttyPA1".
class EchoPeer {
 public:
  // The line is opened before the thread exists, so the thread finds it open on its first read.
  // SetUp starts the peer before it opens the motors' own end.
  void start() {
    ASSERT_EQ(line_.open(kMotorsDevice), 0);
    running_ = true;
    thread_ = std::thread([this] {
      uint8_t bytes[64];
      // The flag is looked at between reads, so stop() may have to wait until the read in progress
      // returns.
      while (running_) {
        const ssize_t count = line_.read(bytes, sizeof bytes, 20);
        if (count > 0) {
          // The echo goes out before the bytes are recorded: once a test sees a byte in
          // received(), the write of its echo has already been made. The lock is taken after both
          // line calls, so received() does not wait on the line.
          line_.write(bytes, static_cast<size_t>(count));
          std::lock_guard lock(mutex_);
          received_.insert(received_.end(), bytes, bytes + count);
        }
      }
    });
  }
  // The thread is joined before the line is closed, so it cannot read or write a closed line. The
  // joinable() check covers a start() that failed before it made the thread.
  void stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    line_.close();
  }
  // Returns a copy taken under the lock, so a test can compare it while the thread goes on
  // appending.
  Bytes received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Polls up to 10000 times with a sleep of 1 ms, so it gives up after ten seconds or a little
  // more. It asks for at least count bytes; callers then compare the contents themselves.
  bool wait_for(size_t count) {
    for (int i = 0; i < 10000; ++i) {
      if (received().size() >= count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  sim::PtyLine line_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  Bytes received_;
};

// Kept at file level because the links hold plain functions, which cannot reach the fixture. SetUp
// empties it for each test.
std::vector<int32_t> g_states_set;
void record_state(int32_t state) {
  g_states_set.push_back(state);
}
int32_t no_state() {
  return 0;
}
constexpr emergency_links_t kLinks{record_state, no_state, motors_rearm};

// Counts whole-line matches, so a line with anything before or after the text does not count.
int log_count(const log_probe::Scope& log, const std::string& text) {
  int count = 0;
  for (const std::string& line : log.lines()) {
    count += line == text ? 1 : 0;
  }
  return count;
}

sim::GpioRequest configure(int32_t gpio, int32_t mode) {
  return {kPalGpioConfigure, gpio, mode, 0};
}
sim::GpioRequest write_level(int32_t gpio, int32_t level) {
  return {kPalGpioWrite, gpio, level, 0};
}

// Compared as a whole vector, so an extra, missing or swapped request fails the test. The cut-out
// line is made an input first; the re-arm line then goes 1, 0, 1 and is left high.
const std::vector<sim::GpioRequest> kRearmPulse = {
    configure(kMotorsCutoutGpio, kPalGpioModeInput), configure(kMotorsRearmGpio, kPalGpioModeHigh),
    write_level(kMotorsRearmGpio, 1), write_level(kMotorsRearmGpio, 0),
    write_level(kMotorsRearmGpio, 1)};
// The parentheses matter: they ask for kMotorsStartCount copies of kMotorsStartByte, where braces
// would make a list of those two values.
const Bytes kStartBytes(kMotorsStartCount, kMotorsStartByte);

class Cutout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
  }
  // Order matters here: the peer before the motors' serial line, the emergency cleared before the
  // recorder and the log probe start, and the bank's requests cleared last, so that nothing done
  // by the setup shows in a test's results.
  void SetUp() override {
    peer_.start();
    ASSERT_EQ(motors_open_serial(), 0);
    motors_driver.ready = 1;
    // Cleared with the default links, which re-arm nothing.
    emergency_set_links(nullptr);
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    emergency_set_links(&kLinks);
    kelvane_state_record.kelvane_state = 0;
    g_states_set.clear();
    log_ = std::make_unique<log_probe::Scope>();
    bank().drive(kMotorsCutoutGpio, 0);
    bank().clear_requests();
  }
  // The links are taken away before the emergency is cleared, so a cut-out left by the test does
  // not start another re-arm. The motors' end is closed while the peer still serves the line.
  void TearDown() override {
    log_.reset();
    emergency_set_links(nullptr);
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    kelvane_state_record.kelvane_state = 0;
    motors_driver.ready = 0;
    motors_close_serial();
    peer_.stop();
  }
  static sim::GpioBank& bank() { return sim::gpio_bank(); }
  // The program's GPIO writes and mode changes, reads left out.
  static std::vector<sim::GpioRequest> gpio_changes() {
    std::vector<sim::GpioRequest> changes;
    for (const sim::GpioRequest& request : bank().requests()) {
      if (request.code != kPalGpioRead) {
        changes.push_back(request);
      }
    }
    return changes;
  }

  EchoPeer peer_;
  std::unique_ptr<log_probe::Scope> log_;
};

// The check returns 1 on the call that finds a new cut-out and 0 while the same one lasts.
TEST_F(Cutout, CutoutLineStopsControlOnceAndHoldsTheEmergency) {
  EXPECT_EQ(motors_cutout_check(), 0);
  EXPECT_EQ(kelvane_state_record.kelvane_state, 0u);

  bank().drive(kMotorsCutoutGpio, 1);
  EXPECT_EQ(motors_cutout_check(), 1);
  EXPECT_TRUE(kelvane_state_test(STATE_CUTOUT));
  EXPECT_TRUE(kelvane_state_test(STATE_EMERGENCY));
  EXPECT_EQ(g_states_set, std::vector<int32_t>{0});
  EXPECT_EQ(log_count(*log_, "PWM motor cutout detected"), 1);

  // Still cut out: nothing more.
  EXPECT_EQ(motors_cutout_check(), 0);
  EXPECT_EQ(g_states_set, std::vector<int32_t>{0});
  EXPECT_EQ(log_count(*log_, "PWM motor cutout detected"), 1);
  // The cut-out raises STATE_EMERGENCY without adding a reason flag, so the flags stay 0 while the
  // state is up.
  EXPECT_EQ(emergency_get_flags(), 0u);
  EXPECT_TRUE(gpio_changes().empty());
}

TEST_F(Cutout, RearmPulsesGpio107ThenSendsTheStartBytes) {
  EXPECT_EQ(motors_rearm(), 0);
  EXPECT_EQ(gpio_changes(), kRearmPulse);
  ASSERT_TRUE(peer_.wait_for(kStartBytes.size()));
  EXPECT_EQ(peer_.received(), kStartBytes);
}

TEST_F(Cutout, RearmSendsNoStartBytesWhileTheLineIsNotReady) {
  motors_driver.ready = 0;
  // The pulse does not depend on the ready flag, and leaving out the start bytes is not reported
  // as a failure.
  EXPECT_EQ(motors_rearm(), 0);
  EXPECT_EQ(gpio_changes(), kRearmPulse);
  // A later frame shows the line idle meanwhile.
  motors_driver.ready = 1;
  ASSERT_EQ(motors_send_start(), 0);
  ASSERT_TRUE(peer_.wait_for(kStartBytes.size()));
  EXPECT_EQ(peer_.received(), kStartBytes);
}

TEST_F(Cutout, ClearAfterACutoutRearmsTheControllers) {
  bank().drive(kMotorsCutoutGpio, 1);
  ASSERT_EQ(motors_cutout_check(), 1);
  bank().clear_requests();

  // The flags are 0 after a plain cut-out, and clearing with 0 still lifts both states and runs
  // the re-arm.
  emergency_clear(emergency_get_flags());
  EXPECT_FALSE(kelvane_state_test(STATE_CUTOUT));
  EXPECT_FALSE(kelvane_state_test(STATE_EMERGENCY));
  EXPECT_EQ(gpio_changes(), kRearmPulse);
  ASSERT_TRUE(peer_.wait_for(kStartBytes.size()));
  EXPECT_EQ(peer_.received(), kStartBytes);

  // The line still high once re-armed: a new cut-out.
  EXPECT_EQ(motors_cutout_check(), 1);
  // One 0 from each cut-out; the clear between them sets no state.
  EXPECT_EQ(g_states_set, (std::vector<int32_t>{0, 0}));
}

// The motor reason is raised before the cut-out. Passing every raised flag to the clear then lifts
// neither state, and with the cut-out still held there is no pulse and no start byte.
TEST_F(Cutout, ClearLeavesTheControllersAloneWhileTheMotorReasonStays) {
  std::string ignored;
  testing::internal::CaptureStdout();
  emergency_raise(kEmergencyMotors, "kelvane", 1);
  ignored = testing::internal::GetCapturedStdout();
  bank().drive(kMotorsCutoutGpio, 1);
  ASSERT_EQ(motors_cutout_check(), 1);
  bank().clear_requests();

  emergency_clear(emergency_get_flags());
  EXPECT_TRUE(kelvane_state_test(STATE_CUTOUT));
  EXPECT_TRUE(kelvane_state_test(STATE_EMERGENCY));
  EXPECT_TRUE(gpio_changes().empty());
  EXPECT_TRUE(peer_.received().empty());
}

// The level is looked for in the line's configured mode, so no separate write is expected.
TEST_F(Cutout, Gpio64FollowsTheFlightMode) {
  EXPECT_EQ(kelvane_gpio64_high(), 0);
  EXPECT_EQ(bank().mode(64), kPalGpioModeHigh);
  EXPECT_EQ(kelvane_gpio64_low(), 0);
  EXPECT_EQ(bank().mode(64), kPalGpioModeLow);
}

}  // namespace
