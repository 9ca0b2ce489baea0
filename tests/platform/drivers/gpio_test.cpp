// GPIO requests as they reach the simulated "/dev/gpio": codes, records and
// the answers the driver makes of them.
#include "platform/drivers/gpio.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board/sim/sim_device.h"
#include "sim/devices/gpio_bank.h"
#include "tests/platform/os/threads/diag_capture.h"
#include "tests/sim/devices/wait_until.h"

namespace sim {

// Sends requests through the GPIO driver to a simulated bank and compares what the bank recorded
// with codes, lines, values and results written out in full. The fixture opens the shared
// descriptor for each test and closes it afterwards. Faults set on the bank make an open or a
// single request fail, and DiagCapture collects the text the driver reports. PrintTo makes failed
// comparisons readable; gtest finds it by argument-dependent lookup, so it must stay in the
// namespace of GpioRequest.
inline void PrintTo(const GpioRequest& r, std::ostream* os) {
  *os << std::hex << "{0x" << r.code << ", " << std::dec << r.gpio << ", " << r.value << ", "
      << r.result << "}";
}

}  // namespace sim

namespace {

class GpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::register_device("/dev/gpio", &bank());
    // Comes before the open, which an open fault left behind would make fail.
    bank().faults().clear();
    ASSERT_EQ(pal_gpio_open_internal(), 0);
    bank().clear_requests();
  }
  void TearDown() override {
    // Also runs after a test that has closed the descriptor itself, so a second close has to be
    // tolerated.
    pal_gpio_close();
    bank().faults().clear();
  }
  // One bank for the whole binary: descriptors stay bound to it.
  static sim::GpioBank& bank() {
    static sim::GpioBank* made = new sim::GpioBank;
    return *made;
  }
};

TEST_F(GpioTest, OpensTheSharedDescriptorReadWrite) {
  EXPECT_EQ(bank().last_open_flags() & O_ACCMODE, O_RDWR);
}

TEST_F(GpioTest, ConfigurePassesModesOneAndTwoAndAnyOtherAsZero) {
  EXPECT_EQ(pal_gpio_config(63, 1), 0);
  EXPECT_EQ(pal_gpio_config(64, 2), 0);
  EXPECT_EQ(pal_gpio_config(65, 7), 0);
  EXPECT_EQ(pal_gpio_config(66, -1), 0);
  std::vector<sim::GpioRequest> expected = {
      {0x40087000, 63, 1, 0},
      {0x40087000, 64, 2, 0},
      {0x40087000, 65, 0, 0},
      {0x40087000, 66, 0, 0},
  };
  EXPECT_EQ(bank().requests(), expected);
  EXPECT_EQ(bank().mode(65), 0);
  // Mode 2 brings the line to level 1 without a write request.
  EXPECT_EQ(bank().line(64).level, 1);
}

TEST_F(GpioTest, WritesAndReadsLevels) {
  ASSERT_EQ(pal_gpio_config(132, 1), 0);
  EXPECT_EQ(pal_gpio_set(132), 0);
  EXPECT_EQ(bank().level(132), 1);
  EXPECT_EQ(pal_gpio_read(132), 1);
  EXPECT_EQ(pal_gpio_clear(132), 0);
  EXPECT_EQ(pal_gpio_read(132), 0);
  // In the record of a read the value is the level that came back, 1 after the set and 0 after the
  // clear.
  std::vector<sim::GpioRequest> expected = {
      {0x40087000, 132, 1, 0}, {0x40087002, 132, 1, 0}, {0xC0087001, 132, 1, 0},
      {0x40087002, 132, 0, 0}, {0xC0087001, 132, 0, 0},
  };
  EXPECT_EQ(bank().requests(), expected);
}

TEST_F(GpioTest, ReadsWhatTheHardwareDrivesOnAnInput) {
  ASSERT_EQ(pal_gpio_config(106, 0), 0);
  EXPECT_EQ(pal_gpio_read(106), 0);
  bank().drive(106, 1);
  EXPECT_EQ(pal_gpio_read(106), 1);
}

TEST_F(GpioTest, FailuresGiveTheErrnoAndNameTheOperation) {
  struct Row {
    unsigned long code;
    int (*call)();
    int expected;
    const char* name;
  };
  const Row rows[] = {
      {kPalGpioConfigure, [] { return pal_gpio_config(1, 1); }, EIO, "pal_gpio_config"},
      {kPalGpioRead, [] { return pal_gpio_read(1); }, -1, "pal_gpio_read"},
      {kPalGpioWrite, [] { return pal_gpio_set(1); }, EIO, "pal_gpio_write"},
      {kPalGpioWrite, [] { return pal_gpio_clear(1); }, EIO, "pal_gpio_write"},
  };
  for (const Row& row : rows) {
    bank().faults().clear();
    bank().faults().fail(row.code, EIO);
    // Made anew for each row, so the text holds the message of that row alone.
    DiagCapture diag;
    EXPECT_EQ(row.call(), row.expected) << row.name;
    EXPECT_EQ(diag.text(),
              std::string("[EE] POS (thread no name ((nil))) ") + row.name + " : assertion");
  }
}

TEST_F(GpioTest, FailedOpenIsReported) {
  pal_gpio_close();
  bank().faults().fail_open(ENODEV);
  DiagCapture diag;
  EXPECT_EQ(pal_gpio_open_internal(), ENODEV);
  EXPECT_NE(diag.text().find("pal_gpio_open_internal : assertion"), std::string::npos);
  // Without the descriptor every request fails with EBADF.
  EXPECT_EQ(pal_gpio_config(1, 1), EBADF);
}

TEST_F(GpioTest, InterruptWaitReturnsAtTheLineEdge) {
  pal_gpio_irq_t irq{-1, 0};
  ASSERT_EQ(pal_gpio_config(40, 0), 0);
  ASSERT_EQ(pal_gpio_irq_open(&irq, 40, 3), 0);
  EXPECT_GE(irq.fd, 0);
  EXPECT_TRUE(bank().irq_enabled(40));
  // Starts at a value that is not success, so the check below proves that the wait stored its
  // result.
  std::atomic<int> result{-100};
  std::thread waiter([&] { result = pal_gpio_irq_wait(&irq); });
  // The edge must not come before the thread is waiting, or the test would no longer show that an
  // edge ends a wait.
  ASSERT_TRUE(wait_until([&] { return bank().irq_waiters(40) == 1; }));
  bank().drive(40, 1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(pal_gpio_irq_close(&irq), 0);
  EXPECT_FALSE(bank().irq_enabled(40));
  std::vector<sim::GpioRequest> expected = {
      {0x40087000, 40, 0, 0},
      {0x40087003, 40, 3, 0},
      {0x40087005, 40, 0, 0},
      {0x40087004, 40, 0, 0},
  };
  EXPECT_EQ(bank().requests(), expected);
}

TEST_F(GpioTest, FailedInterruptRequestClosesThePrivateDescriptor) {
  bank().faults().fail(kPalGpioIrqOpen, EBUSY);
  pal_gpio_irq_t irq{-1, 0};
  DiagCapture diag;
  EXPECT_EQ(pal_gpio_irq_open(&irq, 41, 1), EBUSY);
  // A failed request must leave no descriptor number behind in the caller's structure.
  EXPECT_EQ(irq.fd, -1);
  EXPECT_NE(diag.text().find("pal_gpio_irq_open : assertion"), std::string::npos);
}

TEST_F(GpioTest, UnsupportedGives38) {
  EXPECT_EQ(pal_gpio_unsupported(), 38);
}

}  // namespace
