// The simulated I2C bus and the power chip on it, through i2c-dev requests
// as the program makes them.
#include "sim/devices/i2c_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <array>

#include "board/board.h"
#include "sim/devices/power_chip.h"

namespace {

// Drives a simulated bus through board_open, board_ioctl, board_write and board_read, then checks
// the outcome in the registers of two PowerChip objects and in the bus's own record of transfers.
// The fixture attaches both chips before it installs the bus, so a slave is there once the path
// can be opened. open_slave selects an address on a new descriptor and keeps that descriptor in
// fds_, which TearDown closes. The power chip test at the end needs no bus and calls a chip
// directly.
class I2cBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.attach(0x49, &chip_);
    bus_.attach(0x5d, &camera_);
    bus_.install();
  }
  void TearDown() override {
    for (int fd : fds_) {
      board_close(fd);
    }
  }
  int open_slave(uint16_t address) {
    int fd = board_open("/dev/i2c-0", O_RDWR);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    EXPECT_EQ(board_ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)), 0);
    return fd;
  }

  sim::PowerChip chip_;
  sim::PowerChip camera_;  // any register file will do as a second slave
  sim::I2cBus bus_{"/dev/i2c-0"};
  std::vector<int> fds_;
};

TEST_F(I2cBusTest, EachDescriptorKeepsItsOwnSlave) {
  int adc = open_slave(0x49);
  int sensor = open_slave(0x5d);
  const uint8_t to_chip[] = {0x30, 0xC7};
  const uint8_t to_sensor[] = {0x12, 0x80};
  EXPECT_EQ(board_write(adc, to_chip, 2), 2);
  EXPECT_EQ(board_write(sensor, to_sensor, 2), 2);
  EXPECT_EQ(chip_.reg(0x30), 0xC7);
  EXPECT_EQ(camera_.reg(0x12), 0x80);
  EXPECT_EQ(chip_.reg(0x12), 0x00);
  EXPECT_EQ(bus_.open_descriptors(), 2);
  board_close(sensor);
  // The sensor's descriptor was stored last, so this drops the one just closed and TearDown does
  // not close it twice.
  fds_.pop_back();
  EXPECT_EQ(bus_.open_descriptors(), 1);
  int again = open_slave(0x5d);  // a closed port serves again
  EXPECT_EQ(board_write(again, to_sensor, 2), 2);
}

TEST_F(I2cBusTest, NobodyAnswersAnUnattachedAddress) {
  // Selecting an address where no chip sits succeeds; ENXIO comes with the first transfer.
  int fd = open_slave(0x22);
  uint8_t byte = 0;
  EXPECT_EQ(board_read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, ENXIO);
  // 0x80 is one past 0x7F, the highest 7-bit address, so the selection itself is refused.
  EXPECT_EQ(board_ioctl(fd, I2C_SLAVE, 0x80UL), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(board_ioctl(fd, 0x0799, 0UL), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(I2cBusTest, CombinedTransferReadsThroughTheRegisterPointer) {
  chip_.set_reg(0x40, 0x11);
  chip_.set_reg(0x41, 0x22);
  int fd = open_slave(0x49);
  uint8_t reg = 0x40;
  std::array<uint8_t, 2> got{};
  // The first message sets the register pointer to 0x40 and the second reads on from there, so
  // 0x40 and 0x41 arrive in one transfer.
  std::array<i2c_msg, 2> messages{{{0x49, 0, 1, &reg}, {0x49, I2C_M_RD, 2, got.data()}}};
  i2c_rdwr_ioctl_data data{messages.data(), 2};
  EXPECT_EQ(board_ioctl(fd, I2C_RDWR, &data), 2);
  EXPECT_EQ(got, (std::array<uint8_t, 2>{0x11, 0x22}));
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.back().op, sim::I2cOp::kCombined);
  EXPECT_EQ(transfers.back().messages[1].data, (std::vector<uint8_t>{0x11, 0x22}));
}

TEST_F(I2cBusTest, RefusesOversizedCombinedTransfersWithoutTouchingTheBus) {
  int fd = open_slave(0x49);
  bus_.clear_transfers();
  std::vector<uint8_t> bytes(50);
  std::vector<i2c_msg> messages(43);
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i] = {0x49, 0, 1, &bytes[i]};
  }
  i2c_rdwr_ioctl_data data{messages.data(), 43};
  EXPECT_EQ(board_ioctl(fd, I2C_RDWR, &data), -1);
  EXPECT_EQ(errno, EINVAL);
  // 42 messages are the most one request may carry. The refused 43 leave no record, which is why
  // one transfer is counted below.
  data.nmsgs = 42;
  EXPECT_EQ(board_ioctl(fd, I2C_RDWR, &data), 42);
  EXPECT_EQ(bus_.transfers().size(), 1u);
}

TEST_F(I2cBusTest, ScriptedFailuresSkipThenFail) {
  int fd = open_slave(0x49);
  const uint8_t bytes[] = {0x10, 0x01};
  // One transfer passes and the next two fail, so the four writes give 2, -1, -1, 2.
  bus_.fail_transfers(EIO, 1, 2);
  EXPECT_EQ(board_write(fd, bytes, 2), 2);
  EXPECT_EQ(board_write(fd, bytes, 2), -1);
  EXPECT_EQ(board_write(fd, bytes, 2), -1);
  EXPECT_EQ(board_write(fd, bytes, 2), 2);
  bus_.faults().fail_open(EACCES);
  EXPECT_EQ(board_open("/dev/i2c-0", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(PowerChipModel, AdcConvertsTheBatteryOnlyWhenSetUp) {
  sim::PowerChip chip;
  uint8_t high = 0;
  const uint8_t read_high[] = {0x33};
  chip.set_battery_mv(12600);
  ASSERT_EQ(chip.receive(read_high, 1), 0);
  ASSERT_EQ(chip.transmit(&high, 1), 0);
  EXPECT_EQ(high, 0);  // not converting
  const uint8_t setup[] = {0x30, 0xC7};
  const uint8_t select[] = {0x32, 0x01};
  chip.receive(setup, 2);
  chip.receive(select, 2);
  std::array<uint8_t, 2> result{};
  chip.receive(read_high, 1);
  chip.transmit(result.data(), 2);  // the pointer moves on to 0x34
  // The first byte holds the upper eight bits of the count and the second the lowest two: 406 is
  // 0x65 << 2 | 2.
  EXPECT_EQ((result[0] << 2) | result[1], 406);
  struct Row {
    uint32_t millivolts;
    uint16_t count;
  };
  // A count is worth about 31 mV. 40000 mV would give some 1290 and is held at 1023, the largest
  // 10-bit value.
  for (Row row : {Row{9800, 316}, Row{0, 0}, Row{40000, 1023}}) {
    chip.set_battery_mv(row.millivolts);
    EXPECT_EQ(chip.adc_count(0), row.count) << row.millivolts;
  }
  chip.fail(EREMOTEIO);
  // Called directly, the chip returns the negative error number instead of -1 with errno.
  EXPECT_EQ(chip.receive(setup, 2), -EREMOTEIO);
}

}  // namespace
