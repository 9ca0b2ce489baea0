// The companion chip's driver against the simulated chip: the ADC set-up and
// reading of the simulated battery, and the codec's shadow registers.
#include "platform/drivers/power_chip.h"

#include <gtest/gtest.h>
#include <linux/i2c.h>

#include "board/sim/sim_device.h"
#include "platform/drivers/gpio.h"
#include "sim/devices/gpio_bank.h"
#include "sim/devices/i2c_bus.h"
#include "sim/devices/power_chip.h"
#include "tests/platform/os/threads/diag_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plain write of these bytes, as the bus saw it.
::testing::AssertionResult is_write(const sim::I2cTransfer& transfer, const Bytes& bytes) {
  // The sizes are tested before messages[0] is touched, so a transfer without messages gives a
  // failure and not an out-of-range access. The bytes are the register number and then its value:
  // {0x30, 0xC7} puts 0xC7 into register 0x30.
  if (transfer.op != sim::I2cOp::kWrite || transfer.messages.size() != 1 ||
      transfer.messages[0].address != 0x49 || transfer.messages[0].data != bytes) {
    return ::testing::AssertionFailure() << "not the write expected";
  }
  return ::testing::AssertionSuccess();
}

// A register read: the register number written, one byte read, in one transfer.
::testing::AssertionResult is_register_read(const sim::I2cTransfer& transfer, uint8_t reg) {
  // The first message must be a write (flags 0) carrying just the register number, the second a
  // read of one byte. A write and a read sent as two transfers do not pass, since the op has to be
  // kCombined.
  if (transfer.op != sim::I2cOp::kCombined || transfer.messages.size() != 2 ||
      transfer.messages[0].address != 0x49 || transfer.messages[0].flags != 0 ||
      transfer.messages[0].data != Bytes{reg} || transfer.messages[1].flags != I2C_M_RD ||
      transfer.messages[1].data.size() != 1) {
    return ::testing::AssertionFailure() << "not a read of register " << int{reg};
  }
  return ::testing::AssertionSuccess();
}

// Each test gets a new simulated chip and bus, so registers and recorded transfers start afresh.
// The driver's own state is outside the fixture and lives on between tests, so TearDown has to
// close what a test opened.
class PowerChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chip is attached and the bus installed before the test body opens the driver, so that
    // the open already meets the simulated device.
    bus_.attach(sim::PowerChip::kAddress, &chip_);
    bus_.install();
  }
  void TearDown() override {
    // Both closes run whichever side the test opened, so they also meet a side that was never
    // opened or whose open failed.
    q7mu_adc_close();
    q7mu_codec_close();
  }

  // Declared before bus_, which is given its address, so the bus is destroyed first.
  sim::PowerChip chip_;
  sim::I2cBus bus_{"/dev/i2c-0"};
};

TEST_F(PowerChipTest, AdcSetupSelectsTheChannelAndReadsItsTwoRegisters) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  // Channel 2 becomes bit 2 of register 0x32: 1 << 2 is the 0x04 checked at the end.
  ASSERT_EQ(q7mu_adc_setup(2), 0);
  chip_.set_adc_input(2, 0x2B7);
  bus_.clear_transfers();
  // The ten-bit count comes in two parts: register 0x37 gives the upper eight bits (0xAD), 0x38
  // the lower two (3), and 0xAD * 4 + 3 is 0x2B7.
  EXPECT_EQ(q7mu_adc_read(), 0x2B7);
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_TRUE(is_register_read(transfers[0], 0x37));
  EXPECT_TRUE(is_register_read(transfers[1], 0x38));
  EXPECT_EQ(chip_.reg(0x30), 0xC7);
  EXPECT_EQ(chip_.reg(0x32), 0x04);
}

TEST_F(PowerChipTest, AdcSetupWritesControlThenChannelBit) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  bus_.clear_transfers();
  ASSERT_EQ(q7mu_adc_setup(0), 0);
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  // The transfers are compared by position, so the control register has to be written before the
  // channel bit.
  EXPECT_TRUE(is_write(transfers[0], {0x30, 0xC7}));
  EXPECT_TRUE(is_write(transfers[1], {0x32, 0x01}));
}

TEST_F(PowerChipTest, BatteryReadingFollowsTheSimulatedBattery) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  ASSERT_EQ(q7mu_adc_setup(0), 0);
  struct Row {
    uint32_t millivolts;
    int count;
  };
  // One count is about 31 mV: 31708 mV gives 1022 (0x3FE), so 12600 mV comes to 406.
  const Row rows[] = {{12600, 406}, {11000, 355}, {9000, 290}, {31708, 0x3FE}, {0, 0}};
  for (const Row& row : rows) {
    chip_.set_battery_mv(row.millivolts);
    EXPECT_EQ(q7mu_adc_read(), row.count) << row.millivolts;
  }
}

TEST_F(PowerChipTest, AdcGivesNothingBeforeItsSetup) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  // Clearing the control and channel registers by hand makes the chip unconfigured whatever the
  // open left in them. The register reads still succeed, so the result is 0 and not -1.
  chip_.set_reg(0x30, 0);
  chip_.set_reg(0x32, 0);
  EXPECT_EQ(q7mu_adc_read(), 0);
}

TEST_F(PowerChipTest, FailedResultReadsLeaveTheirMarks) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  ASSERT_EQ(q7mu_adc_setup(0), 0);
  chip_.set_battery_mv(31708);  // 0x3FE: high byte 0xFF, low bits 2
  testing::internal::CaptureStdout();
  // The numbers after the error say how many transfers pass first and how many then fail. Here the
  // read of 0x37 fails: its -1 moved up two bits is -4, and the good low bits 2 make it -2.
  bus_.fail_transfers(EIO, 0, 1);
  EXPECT_EQ(q7mu_adc_read(), -4 | 2);  // the high part failed
  bus_.fail_transfers(EIO, 1, 1);
  // The upper part 0xFF gives 0x3FC, and the two lowest bits of the failed read's -1 are 3, so the
  // result is 0x3FF and not negative.
  EXPECT_EQ(q7mu_adc_read(), 0x3FC | 3);  // the low bits failed
  bus_.fail_transfers(EIO);
  // Without counts the fault hits both reads: -4 | 3 is -1. That adds two lines to the output,
  // four in all.
  EXPECT_EQ(q7mu_adc_read(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "q7mu_read : i2c reading error\n"
            "q7mu_read : i2c reading error\n"
            "q7mu_read : i2c reading error\n"
            "q7mu_read : i2c reading error\n");
}

TEST_F(PowerChipTest, AdcSetupOfAnUnknownChannelIsReportedAndGoesOn) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  bus_.clear_transfers();
  DiagCapture diag;
  // The assertion only reports: set-up still writes both registers and returns 0, but channel 9
  // yields no channel bit, so 0x32 receives 0x00.
  EXPECT_EQ(q7mu_adc_setup(9), 0);
  EXPECT_NE(diag.text().find("q7mu_adc_setup : assertion"), std::string::npos);
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_TRUE(is_write(transfers[1], {0x32, 0x00}));
  EXPECT_EQ(q7mu_adc_setup(0), 0);
}

TEST_F(PowerChipTest, FailedChannelSelectionGivesMinusOne) {
  ASSERT_EQ(q7mu_adc_open(), 0);
  testing::internal::CaptureStdout();
  // The control write passes and the second transfer, the channel selection, fails.
  bus_.fail_transfers(EIO, 1, 1);
  EXPECT_EQ(q7mu_adc_setup(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "q7mu_write : i2c writing error\n");
}

TEST_F(PowerChipTest, OpenFailureNamesTheSystemText) {
  bus_.faults().fail_open(ENOENT);
  testing::internal::CaptureStdout();
  // The open returns the positive errno value itself, whereas failed reads and writes give -1.
  EXPECT_EQ(q7mu_adc_open(), ENOENT);
  EXPECT_EQ(q7mu_codec_open(), ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "q7mu_adc_open error (No such file or directory)\n"
            "q7mu_codec_open : error (No such file or directory)\n");
}

// The shadow list lives for the process: this one test walks it from its
// initial values.
TEST_F(PowerChipTest, ShadowedCodecRegistersAnswerWithoutTheBus) {
  ASSERT_EQ(q7mu_codec_open(), 0);
  bus_.clear_transfers();
  // These two values come from the shadow list, not the chip. A test that wrote 0x15 or 0x1E
  // earlier in the same process would change them.
  EXPECT_EQ(q7mu_codec_read(0x15), 0xFF);
  EXPECT_EQ(q7mu_codec_read(0x1E), 0x40);
  EXPECT_TRUE(bus_.transfers().empty());
  // A write goes to the chip and, once taken, into the shadow, so the read after it adds no second
  // transfer.
  EXPECT_EQ(q7mu_codec_write(0x15, 0x33), 0);
  EXPECT_EQ(q7mu_codec_read(0x15), 0x33);
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(is_write(transfers[0], {0x15, 0x33}));
  EXPECT_EQ(chip_.reg(0x15), 0x33);

  // A write the chip did not take leaves the shadow as it was.
  testing::internal::CaptureStdout();
  bus_.fail_transfers(EIO, 0, 1);
  EXPECT_EQ(q7mu_codec_write(0x15, 0x44), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "q7mu_write : i2c writing error\n");
  EXPECT_EQ(q7mu_codec_read(0x15), 0x33);

  // Registers outside the list always read the chip.
  chip_.set_reg(0x0A, 0x85);
  bus_.clear_transfers();
  EXPECT_EQ(q7mu_codec_read(0x0A), 0x85);
  ASSERT_EQ(bus_.transfers().size(), 1u);
  EXPECT_TRUE(is_register_read(bus_.transfers()[0], 0x0A));
  EXPECT_EQ(q7mu_codec_write(0x0A, 0x11), 0);
  EXPECT_EQ(q7mu_codec_read(0x0A), 0x11);
  // Read, write and read again each reached the bus, which shows that the write to 0x0A left no
  // shadow behind.
  EXPECT_EQ(bus_.transfers().size(), 3u);
}

TEST_F(PowerChipTest, CodecReadFailureGivesMinusOne) {
  ASSERT_EQ(q7mu_codec_open(), 0);
  testing::internal::CaptureStdout();
  bus_.fail_transfers(EIO);
  // 0x0B has to be a register without a shadow, otherwise the read would not reach the failing
  // bus.
  EXPECT_EQ(q7mu_codec_read(0x0B), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "q7mu_read : i2c reading error\n");
}

TEST_F(PowerChipTest, AppliesAndDumpsAByteList) {
  ASSERT_EQ(q7mu_codec_open(), 0);
  // Register and value alternate, and 0xFF in a register's place ends the list, so it causes no
  // fourth write.
  const uint8_t pairs[] = {0x0A, 0x8C, 0x10, 0x52, 0x0B, 0x07, 0xFF};
  bus_.clear_transfers();
  EXPECT_EQ(q7mu_codec_apply_config(pairs), 0);
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_TRUE(is_write(transfers[0], {0x0A, 0x8C}));
  EXPECT_TRUE(is_write(transfers[1], {0x10, 0x52}));
  EXPECT_TRUE(is_write(transfers[2], {0x0B, 0x07}));

  testing::internal::CaptureStdout();
  // The dump reads back the registers named in the list and returns the last value read, here 0x07
  // from 0x0B.
  EXPECT_EQ(q7mu_codec_dump_config(pairs), 0x07);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "q7mu_codec configuration reading : reg=0x0a , val=0x8c\n"
            "q7mu_codec configuration reading : reg=0x10 , val=0x52\n"
            "q7mu_codec configuration reading : reg=0x0b , val=0x07\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(q7mu_codec_apply_config(nullptr), -1);
  // The first pair passes and the second fails, so the message names command 1, counted from zero.
  bus_.fail_transfers(EIO, 1, 1);
  EXPECT_EQ(q7mu_codec_apply_config(pairs), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "q7mu_codec : no configuration defined\n"
            "q7mu_write : i2c writing error\n"
            "q7mu_codec configuration error (cmd : 1)\n");
}

TEST_F(PowerChipTest, InitTableFollowsTheBoardName) {
  struct Row {
    const char* name;
    int32_t first_reg;
    int32_t first_value;
    int32_t reg_of_index_7;
    int32_t value_of_index_7;
  };
  // A null name gets the same checked entries as "q7dev". Three of the names share the first pair,
  // so index 7 is needed to tell their tables apart.
  const Row rows[] = {
      {"sentari_v2", 0x0A, 0x8C, 0x15, 0x3F},    {"mq4xxx", 0x0A, 0x8C, 0x16, 0x00},
      {"kzb7_shutdown", 0x01, 0x00, 0x16, 0x14}, {"q7dev", 0x0A, 0x8C, 0x15, 0x00},
      {nullptr, 0x0A, 0x8C, 0x15, 0x00},
  };
  for (const Row& row : rows) {
    const pal_codec_init_pair_t* table = q7mu_codec_init_table(row.name);
    EXPECT_EQ(table[0].reg, row.first_reg) << (row.name ? row.name : "null");
    EXPECT_EQ(table[0].value, row.first_value);
    EXPECT_EQ(table[7].reg, row.reg_of_index_7);
    EXPECT_EQ(table[7].value, row.value_of_index_7);
  }
}

// Adds a simulated GPIO device to the chip and bus, because the amplifier switch uses both.
class CodecModeTest : public PowerChipTest {
 protected:
  void SetUp() override {
    PowerChipTest::SetUp();
    // The device is registered before the GPIO driver opens it. TearDown goes the other way and
    // closes the driver before the device is removed.
    sim::register_device("/dev/gpio", &gpio_);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
    ASSERT_EQ(q7mu_codec_open(), 0);
    bus_.clear_transfers();
  }
  void TearDown() override {
    pal_gpio_close();
    sim::unregister_device("/dev/gpio");
    PowerChipTest::TearDown();
  }
  sim::GpioBank gpio_;
};

TEST_F(CodecModeTest, ModeSelectsRegister0x10) {
  // For selector 0 the byte written is 0x52 plus the value, so 2 gives 0x54.
  const std::pair<int32_t, int> rows[] = {{0, 0x52}, {1, 0x53}, {2, 0x54}};
  for (auto [value, written] : rows) {
    bus_.clear_transfers();
    EXPECT_EQ(q7mu_codec_set_mode(0, value), 0);
    ASSERT_EQ(bus_.transfers().size(), 1u);
    EXPECT_TRUE(is_write(bus_.transfers()[0], {0x10, static_cast<uint8_t>(written)}));
  }
  bus_.clear_transfers();
  // Value 3 and selector 2 are both ignored: the call returns 0 and touches neither the bus nor
  // the GPIO lines.
  EXPECT_EQ(q7mu_codec_set_mode(0, 3), 0);
  EXPECT_EQ(q7mu_codec_set_mode(2, 1), 0);
  EXPECT_TRUE(bus_.transfers().empty());
  EXPECT_TRUE(gpio_.requests().empty());
}

TEST_F(CodecModeTest, AmplifierSwitchDrivesLine104AndTwoRegisters) {
  EXPECT_EQ(q7mu_codec_set_mode(1, 1), 0);
  EXPECT_EQ(gpio_.mode(104), 2);
  EXPECT_EQ(q7mu_codec_set_mode(1, 0), 0);
  EXPECT_EQ(gpio_.mode(104), 1);
  // Bus writes and GPIO requests are recorded separately, so the test fixes the order within each
  // but not between a line change and the register writes beside it.
  auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_TRUE(is_write(transfers[0], {0x16, 0x14}));
  EXPECT_TRUE(is_write(transfers[1], {0x12, 0x20}));
  EXPECT_TRUE(is_write(transfers[2], {0x16, 0x1F}));
  EXPECT_TRUE(is_write(transfers[3], {0x12, 0x30}));
  auto requests = gpio_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, 0x40087000u);
  EXPECT_EQ(requests[0].value, 2);
  EXPECT_EQ(requests[1].value, 1);
}

}  // namespace
