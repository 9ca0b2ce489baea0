// The platform codec layer: selection by board name, the initialisation
// tables as they reach the simulated chip, and the row operations.
#include "platform/drivers/platform_codec.h"

#include <gtest/gtest.h>

#include "board/sim/sim_device.h"
#include "platform/drivers/gpio.h"
#include "platform/drivers/power_chip.h"
#include "sim/devices/gpio_bank.h"
#include "sim/devices/i2c_bus.h"
#include "sim/devices/power_chip.h"

namespace {

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Brings up codecs by board name on a simulated power chip and GPIO bank, and checks the register
// writes as well as the return values. A successful pal_codec_init may add a row, and read, write
// and close then take the number of that row. Some kzb7 operations work on a second row, so their
// tests initialise the same board twice. The driver keeps the rows beyond a single test, so they
// are closed in TearDown and also between the boards tried within one test.
class PlatformCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.attach(sim::PowerChip::kAddress, &chip_);
    bus_.install();
    sim::register_device("/dev/gpio", &gpio_);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
  }
  void TearDown() override {
    // The chip, the bus and the bank are members and die with the fixture, so rows and descriptor
    // have to be closed here, while the devices still exist.
    pal_codec_close_all();
    pal_gpio_close();
    sim::unregister_device("/dev/gpio");
  }
  // Register writes that reached the chip, in order.
  Writes writes() const {
    Writes out;
    for (const sim::I2cTransfer& transfer : bus_.transfers()) {
      // Two data bytes are a register and its value; writes of any other length are skipped. The
      // transfer's result is not looked at, so a write that failed on the bus is listed too.
      if (transfer.op == sim::I2cOp::kWrite && transfer.messages[0].data.size() == 2) {
        out.emplace_back(transfer.messages[0].data[0], transfer.messages[0].data[1]);
      }
    }
    return out;
  }

  // Declared before the bus that points to it, so it is destroyed later.
  sim::PowerChip chip_;
  sim::I2cBus bus_{"/dev/i2c-0"};
  sim::GpioBank gpio_;
};

TEST_F(PlatformCodecTest, BoardNamesChooseTheProduct) {
  struct Row {
    const char* name;
    int result;
    int rows;
    int32_t kind;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {"NO_CODEC", 0, 0, kPalCodecNone, "", "PAL_CODEC init for NO_CODEC, nothing to do\n"},
      {"abc", kPalCodecErrUnknownBoard, 0, kPalCodecNone, "", "PAL_CODEC init unknow device\n"},
      {nullptr, kPalCodecErrNoName, 0, kPalCodecNone, "", ""},
      {"varno_2", 0, 0, kPalCodecVarno, "PAL_CODEC init Varno Product\n", ""},
  };
  for (const Row& row : rows) {
    // Rows left by one name would otherwise be counted for the next.
    pal_codec_close_all();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pal_codec_init(row.name), row.result) << (row.name ? row.name : "null");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(pal_codec_row_count(), row.rows);
    // The kind is compared only for names that were accepted.
    if (row.result == 0) {
      EXPECT_EQ(pal_codec_kind(), row.kind);
    }
  }
  // None of these names touches the bus. Even varno_2, which is recognised, adds no row.
  EXPECT_TRUE(bus_.transfers().empty());
}

TEST_F(PlatformCodecTest, SentariWritesNineRegistersSleepsThenWrites0x10Again) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(pal_codec_init("sentari"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PAL_CODEC init Sentari Product\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pal_codec_kind(), kPalCodecSentari);
  EXPECT_EQ(pal_codec_row_count(), 1);
  // Register 0x10 comes twice at the end, first with 0x61 and after the sleep with 0x41, which
  // clears bit 0x20.
  Writes expected = {{0x0A, 0x8C}, {0x13, 0x02}, {0x14, 0x06}, {0x11, 0x20}, {0x1A, 0x00},
                     {0x1B, 0x00}, {0x1C, 0x02}, {0x15, 0x3F}, {0x10, 0x61}, {0x10, 0x41}};
  EXPECT_EQ(writes(), expected);
  size_t sleep = err.find("pal_codec_apply_init sleep 500000\n");
  ASSERT_NE(sleep, std::string::npos);
  // The three lines have to be found as one block, at the place of the last 0x61 line. That proves
  // the sleep falls between the two writes to 0x10.
  EXPECT_EQ(err.find("pal_codec_apply_init write 0x61 into register 0x10\n"
                     "pal_codec_apply_init sleep 500000\n"
                     "pal_codec_apply_init write 0x41 into register 0x10\n"),
            err.rfind("pal_codec_apply_init write 0x61"));
  // Position 0 means nothing is printed before the first write. The numbers are in hex without
  // padding, so 0x0A reads 0xa.
  EXPECT_EQ(err.find("pal_codec_apply_init write 0x8c into register 0xa\n"), 0u);
}

TEST_F(PlatformCodecTest, FailedWriteStopsTheTable) {
  // Lets two transfers pass and fails the next, so the third register write is the last one
  // recorded and the rest of the table is not sent.
  bus_.fail_transfers(EIO, 2, 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(pal_codec_init("q7dev"), -1);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(writes(), (Writes{{0x0A, 0x8C}, {0x13, 0x02}, {0x14, 0x06}}));
  EXPECT_EQ(bus_.transfers().back().result, -EIO);
}

TEST_F(PlatformCodecTest, RowOperationsNeedTheirRow) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_codec_init("kzb7"), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  bus_.clear_transfers();
  EXPECT_EQ(pal_codec_write(0, 0x0B, 0x22), 0);
  EXPECT_EQ(chip_.reg(0x0B), 0x22);
  EXPECT_EQ(pal_codec_read(0, 0x0B), 0x22);
  // One initialisation gave one row, so 0 is the only valid number; 1 is past the end, and
  // negative numbers are refused the same way.
  EXPECT_EQ(pal_codec_write(1, 0x0B, 0x22), kPalCodecErrAbsent);
  EXPECT_EQ(pal_codec_read(-1, 0x0B), kPalCodecErrAbsent);
  EXPECT_EQ(pal_codec_slot1(0), kPalCodecErrAbsent);
  EXPECT_EQ(pal_codec_slot5(), kPalCodecErrAbsent);
  EXPECT_EQ(pal_codec_close(0), 0);
  EXPECT_EQ(pal_codec_close(2), kPalCodecErrAbsent);
}

// The kzb7 mode operation sits in the second row; the programs differ in
// what it is.
TEST_F(PlatformCodecTest, Kzb7ModeOperationIsTheProgramsChoice) {
  struct Row {
    const char* name;
    int (*init)(const char*);
    Writes expected;
  };
  const Row rows[] = {
      {"flight program", pal_codec_init, {{0x10, 0x53}}},
      {"no mode operation",
       [](const char* board) {
         // Static storage keeps the variant's address valid after the lambda has returned, when
         // pal_codec_set_mode runs.
         static constexpr pal_codec_variant_t kNop = {q7mu_codec_nop};
         return pal_codec_init_variant(board, &kNop);
       },
       {}},
  };
  for (const Row& row : rows) {
    pal_codec_close_all();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(row.init("kzb7"), 0);
    // The second call adds the row that holds the mode operation.
    ASSERT_EQ(row.init("kzb7"), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(pal_codec_row_count(), 2);
    bus_.clear_transfers();
    // Both programs return 0 here, so only the register writes tell them apart.
    EXPECT_EQ(pal_codec_set_mode(0, 1), 0) << row.name;
    EXPECT_EQ(writes(), row.expected) << row.name;
  }
}

TEST_F(PlatformCodecTest, SetModeByKind) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_codec_init("kzb7"), 0);
  EXPECT_EQ(pal_codec_set_mode(0, 1), kPalCodecErrAbsent);  // no second row yet
  EXPECT_EQ(pal_codec_set_mode(2, 1), kPalCodecErrAbsent);
  gpio_.clear_requests();
  EXPECT_EQ(pal_codec_set_mode(1, 1), 0);  // the amplifier
  EXPECT_EQ(gpio_.level(104), 1);
  pal_codec_close_all();
  ASSERT_EQ(pal_codec_init("q7dev"), 0);
  // With q7dev even 5 and 5 are accepted, while mq4xxx below refuses 0 and 0, so the result
  // depends on the board that was initialised last.
  EXPECT_EQ(pal_codec_set_mode(5, 5), 0);
  pal_codec_close_all();
  ASSERT_EQ(pal_codec_init("mq4xxx"), 0);
  EXPECT_EQ(pal_codec_set_mode(0, 0), kPalCodecErrAbsent);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

TEST_F(PlatformCodecTest, Kzb7ShutdownAppliesTheKzb7TableToTheSecondRow) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(pal_codec_kzb7_shutdown(), kPalCodecErrAbsent);  // no codec yet
  ASSERT_EQ(pal_codec_init("kzb7"), 0);
  EXPECT_EQ(pal_codec_kzb7_shutdown(), kPalCodecErrAbsent);  // one row only
  ASSERT_EQ(pal_codec_init("kzb7"), 0);
  // Initialisation writes registers as well, and those would spoil the count of 19 below.
  bus_.clear_transfers();
  EXPECT_EQ(pal_codec_kzb7_shutdown(), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  Writes got = writes();
  ASSERT_EQ(got.size(), 19u);
  // First and last entry together with the count pin down that the whole table was sent, without
  // listing it.
  EXPECT_EQ(got.front(), (std::pair<uint8_t, uint8_t>{0x01, 0x00}));
  EXPECT_EQ(got.back(), (std::pair<uint8_t, uint8_t>{0x32, 0x0F}));
}

TEST(CodecShadow, StoresAndFindsListedRegistersOnly) {
  // The list ends at the kPalCodecEnd entry and carries no length, so the functions depend on that
  // marker.
  pal_codec_init_pair_t list[] = {{0x10, 0x20}, {0x15, 0xFF}, {kPalCodecEnd, 0}};
  int32_t value = 0;
  EXPECT_EQ(pal_codec_shadow_find(list, 0x15, &value), 1);
  EXPECT_EQ(value, 0xFF);
  pal_codec_shadow_store(list, 0x15, 0x33);
  // Register 0x0A is not listed. The store must neither add it nor overwrite the end marker, which
  // the last two checks confirm.
  pal_codec_shadow_store(list, 0x0A, 0x85);
  EXPECT_EQ(pal_codec_shadow_find(list, 0x15, &value), 1);
  EXPECT_EQ(value, 0x33);
  EXPECT_EQ(pal_codec_shadow_find(list, 0x0A, &value), 0);
  EXPECT_EQ(list[2].reg, kPalCodecEnd);
}

}  // namespace
