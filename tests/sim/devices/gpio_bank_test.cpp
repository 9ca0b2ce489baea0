// The simulated GPIO bank: line modes and levels, watchers, interrupts and
// injected failures, through the board seam as the program reaches it.
#include "sim/devices/gpio_bank.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board/board.h"
#include "platform/drivers/gpio.h"
#include "tests/sim/devices/wait_until.h"

namespace {

class GpioBankTest : public ::testing::Test {
 protected:
  // The device must be registered before the open, which finds it by path. TearDown goes the other
  // way round, closing the descriptor before the bank it refers to is unregistered and destroyed
  // with the fixture.
  void SetUp() override {
    sim::register_device("/dev/gpio", &bank_);
    fd_ = board_open("/dev/gpio", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    board_close(fd_);
    sim::unregister_device("/dev/gpio");
  }
  // Folds the C convention of -1 plus errno into one number: a refused request returns -EINVAL,
  // for example, and a successful one its own result. The record's value is copied to out even
  // after a failure, so it means something only when the result is not negative.
  int request(unsigned long code, int32_t gpio, int32_t value, int32_t* out = nullptr) {
    pal_gpio_request_t record{gpio, value};
    int result = board_ioctl(fd_, code, &record);
    if (out != nullptr) {
      *out = record.value;
    }
    return result < 0 ? -errno : result;
  }

  sim::GpioBank bank_;
  int fd_ = -1;
};

TEST_F(GpioBankTest, ModesSetTheOutputAndInputsReadTheHardware) {
  struct Row {
    const char* name;
    int32_t mode;
    int32_t driven;
    int32_t level;
  };
  // Mode 0 is input, 1 output low and 2 output high. The output rows drive the hardware side to
  // the opposite level, so a read that wrongly returned the driven level would fail.
  const Row rows[] = {
      {"output low", 1, 1, 0},
      {"output high", 2, 0, 1},
      {"input, driven high", 0, 1, 1},
      {"input, driven low", 0, 0, 0},
  };
  for (const Row& row : rows) {
    bank_.drive(70, row.driven);
    ASSERT_EQ(request(kPalGpioConfigure, 70, row.mode), 0) << row.name;
    int32_t level = -1;
    ASSERT_EQ(request(kPalGpioRead, 70, 0, &level), 0);
    EXPECT_EQ(level, row.level) << row.name;
    EXPECT_EQ(bank_.line(70), (sim::GpioLine{row.mode, row.level})) << row.name;
  }
}

TEST_F(GpioBankTest, WriteSetsTheLatchSeenWhileTheLineIsAnOutput) {
  ASSERT_EQ(request(kPalGpioConfigure, 107, 0), 0);
  ASSERT_EQ(request(kPalGpioWrite, 107, 1), 0);
  // The line is still an input, so the 1 just written does not show; the level comes from the
  // hardware side, which nobody drives.
  EXPECT_EQ(bank_.level(107), 0);
  ASSERT_EQ(request(kPalGpioConfigure, 107, 2), 0);
  ASSERT_EQ(request(kPalGpioWrite, 107, 0), 0);
  EXPECT_EQ(bank_.level(107), 0);
  // A nonzero value counts as high: 5 is read back as 1.
  ASSERT_EQ(request(kPalGpioWrite, 107, 5), 0);
  EXPECT_EQ(bank_.level(107), 1);
}

TEST_F(GpioBankTest, RefusesWhatTheDriverDoesNotKnow) {
  EXPECT_EQ(request(kPalGpioConfigure, 10, 3), -EINVAL);
  EXPECT_EQ(request(kPalGpioRead, sim::GpioBank::kLineCount, 0), -EINVAL);
  EXPECT_EQ(request(kPalGpioRead, -1, 0), -EINVAL);
  EXPECT_EQ(request(0x40087009, 10, 0), -ENOTTY);
  // Goes around the helper because that one always passes a record. The request is missing from
  // the list expected below, so a null record is refused without being logged, while the other
  // refusals are logged with their results.
  EXPECT_EQ(board_ioctl(fd_, kPalGpioRead, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  std::vector<sim::GpioRequest> expected = {
      {kPalGpioConfigure, 10, 3, -EINVAL},
      {kPalGpioRead, sim::GpioBank::kLineCount, 0, -EINVAL},
      {kPalGpioRead, -1, 0, -EINVAL},
      {0x40087009, 10, 0, -ENOTTY},
  };
  EXPECT_EQ(bank_.requests(), expected);
}

TEST_F(GpioBankTest, InjectedFailuresByCodeOrForEveryRequest) {
  bank_.faults().fail(kPalGpioWrite, EIO);
  EXPECT_EQ(request(kPalGpioWrite, 1, 1), -EIO);
  EXPECT_EQ(request(kPalGpioConfigure, 1, 2), 0);
  bank_.faults().fail(sim::FaultPlan::kEveryRequest, EPERM);
  EXPECT_EQ(request(kPalGpioConfigure, 1, 2), -EPERM);
  // The write keeps its own EIO although every request is now set to fail with EPERM: a failure
  // set for one code wins over the general one.
  EXPECT_EQ(request(kPalGpioWrite, 1, 1), -EIO);
  bank_.faults().clear();
  bank_.faults().fail_open(ENODEV);
  EXPECT_EQ(board_open("/dev/gpio", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(GpioBankTest, WatchersSeeChangesOnlyAndMayDriveOtherLines) {
  std::vector<sim::GpioLine> seen;
  // A controller that answers each rising edge of 107 on its cut-out line 106.
  int id = bank_.watch(107, [&](int32_t gpio, sim::GpioLine line) {
    EXPECT_EQ(gpio, 107);
    seen.push_back(line);
    // Calls back into the bank from inside a watcher, which would deadlock if the bank held a
    // plain lock while calling it.
    bank_.drive(106, line.level);
  });
  ASSERT_EQ(request(kPalGpioConfigure, 107, 2), 0);
  ASSERT_EQ(request(kPalGpioWrite, 107, 1), 0);  // no change
  ASSERT_EQ(request(kPalGpioWrite, 107, 0), 0);
  ASSERT_EQ(request(kPalGpioConfigure, 107, 1), 0);  // mode change, level stays low
  // Mode 2 raises the line (2, 1), writing 1 again reports nothing, writing 0 gives (2, 0), and
  // mode 1 gives (1, 0) for the mode alone.
  EXPECT_EQ(seen, (std::vector<sim::GpioLine>{{2, 1}, {2, 0}, {1, 0}}));
  EXPECT_EQ(bank_.level(106), 0);
  bank_.unwatch(id);
  // This raises the line again, a change the watcher would have recorded as a fourth entry.
  ASSERT_EQ(request(kPalGpioConfigure, 107, 2), 0);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(GpioBankTest, InterruptWaitFollowsTheEdgeItWasOpenedFor) {
  ASSERT_EQ(request(kPalGpioConfigure, 50, 0), 0);
  ASSERT_EQ(request(kPalGpioIrqOpen, 50, 2), 0);  // falling edges
  std::atomic<int> result{1};
  std::thread waiter([&] { result = request(kPalGpioIrqWait, 50, 0); });
  // The edge may come only once the waiter is counted; driven earlier, it could pass before the
  // thread waits.
  ASSERT_TRUE(wait_until([&] { return bank_.irq_waiters(50) == 1; }));
  bank_.drive(50, 1);
  // Gives a waiter woken by the wrong edge time to leave, so that the count below would show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bank_.irq_waiters(50), 1);  // a rising edge does not end it
  bank_.drive(50, 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::thread closed([&] { result = request(kPalGpioIrqWait, 50, 0); });
  ASSERT_TRUE(wait_until([&] { return bank_.irq_waiters(50) == 1; }));
  // Closing ends a wait in progress with EINTR, whereas a wait begun after the close is refused
  // with EINVAL.
  ASSERT_EQ(request(kPalGpioIrqClose, 50, 0), 0);
  closed.join();
  EXPECT_EQ(result.load(), -EINTR);
  EXPECT_EQ(request(kPalGpioIrqWait, 50, 0), -EINVAL);  // closed
}

}  // namespace
