// I2C through i2c-dev on a simulated bus: the slave selection, plain reads
// and writes and the combined transfers as they reach the bus.
#include "platform/drivers/i2c.h"

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>

#include <array>

#include "sim/devices/i2c_bus.h"
#include "sim/devices/power_chip.h"
#include "tests/platform/os/threads/diag_capture.h"

namespace {

// Runs the I2C driver against a simulated bus and checks both what it returns and which transfers
// the bus recorded. The fixture attaches a register chip at this address and opens one handle to
// it, then empties the record so that a test sees only its own transfers. Failures are set on the
// bus, either for the slave selection or for the transfers themselves.
constexpr int32_t kAddress = 0x21;

class I2cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A register file answers at the address: registers 0x0B to 0x0D and
    // 0x50 hold what the reads expect.
    for (uint8_t reg : {0x0B, 0x0C, 0x0D}) {
      // Registers 0x0B, 0x0C and 0x0D get 0xA0, 0xA1 and 0xA2.
      slave_.set_reg(reg, static_cast<uint8_t>(0xA0 + reg - 0x0B));
    }
    slave_.set_reg(0x50, 0xA0);
    bus_.attach(kAddress, &slave_);
    bus_.install();
    ASSERT_EQ(pal_i2c_open(&handle_, "/dev/i2c-1", kAddress), 0);
    bus_.clear_transfers();
  }
  void TearDown() override {
    // The close test leaves -1 here, and closing once more would fail with EBADF and report an
    // assertion.
    if (handle_.fd >= 0) {
      pal_i2c_close(&handle_);
    }
  }

  // Declared before the bus, which holds a pointer to it, so that it is destroyed after the bus.
  sim::PowerChip slave_;
  sim::I2cBus bus_{"/dev/i2c-1"};
  pal_i2c_handle_t handle_{-1, 0};
};

TEST_F(I2cTest, OpenSelectsTheSlave) {
  pal_i2c_handle_t other{-1, 0};
  sim::I2cBus bus0("/dev/i2c-0");
  bus0.install();
  // A null path opens /dev/i2c-0, as the selection recorded on that bus shows.
  ASSERT_EQ(pal_i2c_open(&other, nullptr, 0x49), 0);
  EXPECT_EQ(other.address, 0x49);
  auto transfers = bus0.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].op, sim::I2cOp::kSetSlave);
  EXPECT_EQ(transfers[0].address, 0x49);
  EXPECT_EQ(pal_i2c_close(&other), 0);
  EXPECT_EQ(bus0.open_descriptors(), 0);
}

TEST_F(I2cTest, FailedSlaveSelectionClosesTheBus) {
  bus_.faults().fail(I2C_SLAVE, EBUSY);
  pal_i2c_handle_t other{-1, 0};
  DiagCapture diag;
  EXPECT_EQ(pal_i2c_open(&other, "/dev/i2c-1", 0x30), EBUSY);
  EXPECT_EQ(bus_.open_descriptors(), 1);  // the fixture's handle only
  EXPECT_NE(diag.text().find("pal_i2c_open : assertion"), std::string::npos);
  EXPECT_EQ(pal_i2c_open(nullptr, "/dev/i2c-1", 0x30), EINVAL);
}

TEST_F(I2cTest, WriteAndReadGoToTheSelectedSlave) {
  const uint8_t bytes[] = {0x0A, 0x85};
  // Writes 0x85 to register 0x0A and leaves the chip's register pointer at 0x0B, which is why the
  // plain read below starts there and gives 0xA0, 0xA1, 0xA2.
  EXPECT_EQ(pal_i2c_tx(&handle_, bytes, 2), 2);
  std::array<uint8_t, 3> got{};
  EXPECT_EQ(pal_i2c_rx(&handle_, got.data(), 3), 3);
  EXPECT_EQ(got, (std::array<uint8_t, 3>{0xA0, 0xA1, 0xA2}));
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].op, sim::I2cOp::kWrite);
  EXPECT_EQ(transfers[0].messages[0].address, kAddress);
  EXPECT_EQ(transfers[0].messages[0].data, (std::vector<uint8_t>{0x0A, 0x85}));
  EXPECT_EQ(transfers[1].op, sim::I2cOp::kRead);
  EXPECT_EQ(transfers[1].messages[0].data.size(), 3u);
}

TEST_F(I2cTest, FailedOrRefusedWriteAndReadGiveZero) {
  const uint8_t bytes[] = {1};
  uint8_t buffer[1];
  bus_.fail_transfers(EIO);
  DiagCapture diag;
  EXPECT_EQ(pal_i2c_tx(&handle_, bytes, 1), 0);
  EXPECT_EQ(pal_i2c_rx(&handle_, buffer, 1), 0);
  // A null handle or buffer gives the same 0 and the same message as a failed transfer, so a
  // caller cannot tell the two apart by the result.
  EXPECT_EQ(pal_i2c_tx(nullptr, bytes, 1), 0);
  EXPECT_EQ(pal_i2c_rx(&handle_, nullptr, 1), 0);
  EXPECT_EQ(diag.text(),
            "[EE] POS (thread no name ((nil))) pal_i2c_tx : assertion"
            "[EE] POS (thread no name ((nil))) pal_i2c_rx : assertion"
            "[EE] POS (thread no name ((nil))) pal_i2c_tx : assertion"
            "[EE] POS (thread no name ((nil))) pal_i2c_rx : assertion");
}

TEST_F(I2cTest, CombinedTransferCarriesEachMessageWithTheHandlesAddress) {
  uint8_t reg = 0x50;
  uint8_t value = 0;
  const pal_i2c_msg_t messages[] = {{&reg, 1, 0}, {&value, 1, kPalI2cRead}};
  // The driver turns the ioctl's own result, the number of messages carried out (2 here), into 0
  // for success.
  EXPECT_EQ(pal_i2c_msg(&handle_, messages, 2), 0);
  EXPECT_EQ(value, 0xA0);
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  ASSERT_EQ(transfers[0].op, sim::I2cOp::kCombined);
  EXPECT_EQ(transfers[0].result, 2);
  ASSERT_EQ(transfers[0].messages.size(), 2u);
  EXPECT_EQ(transfers[0].messages[0].address, kAddress);
  EXPECT_EQ(transfers[0].messages[0].flags, 0);
  EXPECT_EQ(transfers[0].messages[0].data, (std::vector<uint8_t>{0x50}));
  EXPECT_EQ(transfers[0].messages[1].address, kAddress);
  // The driver's own read flag arrives as the kernel's I2C_M_RD.
  EXPECT_EQ(transfers[0].messages[1].flags, I2C_M_RD);
  EXPECT_EQ(transfers[0].messages[1].data, (std::vector<uint8_t>{0xA0}));
}

TEST_F(I2cTest, TwentyMessagesGoThroughAndTwentyOneAreRefusedWithoutATransfer) {
  std::array<uint8_t, 21> bytes{};
  std::array<pal_i2c_msg_t, 21> messages{};
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i] = {&bytes[i], 1, 0};
  }
  // The count is checked before anything is sent: 21 messages give 22 (EINVAL) and leave the
  // record empty, while 20 go out as one transfer.
  EXPECT_EQ(pal_i2c_msg(&handle_, messages.data(), 21), 22);
  EXPECT_TRUE(bus_.transfers().empty());
  EXPECT_EQ(pal_i2c_msg(&handle_, messages.data(), 20), 0);
  ASSERT_EQ(bus_.transfers().size(), 1u);
  EXPECT_EQ(bus_.transfers()[0].messages.size(), 20u);
}

TEST_F(I2cTest, FailedCombinedTransferGivesItsErrno) {
  uint8_t reg = 0;
  const pal_i2c_msg_t messages[] = {{&reg, 1, 0}};
  bus_.fail_transfers(EREMOTEIO);
  EXPECT_EQ(pal_i2c_msg(&handle_, messages, 1), EREMOTEIO);
  // Without this the transfer to the absent slave would fail with EREMOTEIO again instead of
  // ENXIO.
  bus_.clear_failures();
  // Borrows the fixture's descriptor and must not be closed. A combined transfer takes its address
  // from the handle and not from the slave selected at open, so changing the field is enough to
  // reach another address.
  pal_i2c_handle_t absent{handle_.fd, 0x50};  // nobody answers there
  EXPECT_EQ(pal_i2c_msg(&absent, messages, 1), ENXIO);
  EXPECT_EQ(pal_i2c_msg(&handle_, nullptr, 1), EINVAL);
  EXPECT_EQ(pal_i2c_msg(nullptr, messages, 1), EINVAL);
}

TEST_F(I2cTest, CloseReleasesTheDescriptor) {
  EXPECT_EQ(pal_i2c_close(&handle_), 0);
  // The reset to -1 is what makes the second close below fail with EBADF instead of closing a
  // number that may have been given out again.
  EXPECT_EQ(handle_.fd, -1);
  EXPECT_EQ(bus_.open_descriptors(), 0);
  DiagCapture diag;
  EXPECT_EQ(pal_i2c_close(&handle_), EBADF);
  EXPECT_NE(diag.text().find("pal_i2c_close : assertion"), std::string::npos);
}

}  // namespace
