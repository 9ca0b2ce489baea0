// The sensor microcontroller's programming port, driven line by line as a
// programmer drives it.
#include "sim/sensor_mcu/icsp_target.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "platform/drivers/gpio.h"

namespace {

// Plays the programmer by setting the data, clock and reset lines of a GpioBank to which the
// target is attached. Everything is built on bit and pulse: enter shifts in a key under reset, six
// sends one instruction, and regout clocks a 16-bit value back. Tests that execute instructions
// first go through enter_programming, since the target takes them only after the right key.
// Results are read back through W registers with read_w, or taken from the target's program
// memory, counters and erase hook.
class IcspTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.attach(&bank_);
    target_.on_bulk_erase([this] { ++erase_hooks_; });
  }

  void line(int32_t gpio, int32_t mode) {
    pal_gpio_request_t request{gpio, mode};
    ASSERT_EQ(bank_.ioctl(kPalGpioConfigure, &request), 0);
  }
  void bit(uint32_t value) { line(kData, value != 0 ? kPalGpioModeHigh : kPalGpioModeLow); }
  void pulse() {
    line(kClock, kPalGpioModeHigh);
    line(kClock, kPalGpioModeLow);
  }
  void enter(uint32_t key) {
    line(kData, kPalGpioModeLow);
    line(kClock, kPalGpioModeLow);
    line(kReset, kPalGpioModeLow);
    // The key goes in highest bit first, while instructions and values travel lowest bit first.
    // Each bit is on the data line before the clock rises.
    for (int i = 31; i >= 0; --i) {
      bit((key >> i) & 1);
      pulse();
    }
    // Reset rises only after the last key bit, since this is when the target either enters
    // programming or runs its program.
    line(kReset, kPalGpioModeHigh);
  }
  void six(uint32_t word, bool extra = false) {
    bit(0);
    // Four clocks with data low select an instruction. The first one after entry needs five more,
    // which makes 9.
    for (int i = 0; i < (extra ? 9 : 4); ++i) {
      pulse();
    }
    for (int i = 0; i < 24; ++i) {
      bit((word >> i) & 1);
      pulse();
    }
  }
  void six(std::initializer_list<uint32_t> words) {
    for (uint32_t word : words) {
      six(word);
    }
  }
  uint16_t regout() {
    // The four bits are the code 1, lowest bit first, which asks for a value instead of sending an
    // instruction.
    for (uint32_t b : {1u, 0u, 0u, 0u}) {
      bit(b);
      pulse();
    }
    // The data line is released before the target drives it, and eight clocks pass before the
    // first bit of the value.
    line(kData, kPalGpioModeInput);
    for (int i = 0; i < 8; ++i) {
      pulse();
    }
    uint16_t value = 0;
    for (int i = 0; i < 16; ++i) {
      line(kClock, kPalGpioModeHigh);
      // The bit is sampled while the clock is high, and bit i lands at position i.
      value = static_cast<uint16_t>(value | bank_.level(kData) << i);
      line(kClock, kPalGpioModeLow);
    }
    line(kData, kPalGpioModeLow);
    return value;
  }
  void enter_programming() {
    enter(sim::IcspTarget::kEntryKey);
    ASSERT_EQ(target_.mode(), sim::IcspTarget::Mode::kProgramming);
    six(0x040200, true);
  }
  // MOV Wn, VISI; REGOUT.
  uint16_t read_w(uint32_t n) {
    // The register number fills the lowest four bits, so W3 gives 0x883C23.
    six(0x883C20 | n);
    return regout();
  }

  static constexpr int32_t kData = sim::IcspTarget::kDataLine;
  static constexpr int32_t kClock = sim::IcspTarget::kClockLine;
  static constexpr int32_t kReset = sim::IcspTarget::kResetLine;
  sim::GpioBank bank_;
  sim::IcspTarget target_;
  int erase_hooks_ = 0;
};

TEST_F(IcspTargetTest, RunsItsProgramUnlessTheKeyCameWithTheReset) {
  EXPECT_EQ(target_.mode(), sim::IcspTarget::Mode::kRunning);  // pulled up
  line(kReset, kPalGpioModeLow);
  EXPECT_EQ(target_.mode(), sim::IcspTarget::Mode::kReset);
  line(kReset, kPalGpioModeInput);
  EXPECT_EQ(target_.mode(), sim::IcspTarget::Mode::kRunning);
  enter(0x4D434850);
  EXPECT_EQ(target_.mode(), sim::IcspTarget::Mode::kRunning);
  enter(sim::IcspTarget::kEntryKey);
  EXPECT_EQ(target_.mode(), sim::IcspTarget::Mode::kProgramming);
  // Only the accepted key counts as an entry; the wrong one before it does not.
  EXPECT_EQ(target_.counters().entries, 1u);
}

TEST_F(IcspTargetTest, ExecutesMovesAndShiftsVisiOut) {
  enter_programming();
  // The value sits between the opcode and the register: 2, BEEF, 3.
  six({0x2BEEF3, 0x000000});  // MOV #0xBEEF, W3
  EXPECT_EQ(read_w(3), 0xBEEF);
  six(0x212340);  // MOV #0x1234, W0
  six(0x880190);  // MOV W0, TBLPAG
  // W0 is cleared so that 0x1234 can come back only from TBLPAG.
  six(0x200000);  // MOV #0, W0
  six(0x800190);  // MOV TBLPAG, W0
  EXPECT_EQ(read_w(0), 0x1234);
  EXPECT_EQ(target_.counters().unknown_instructions, 0u);
}

TEST_F(IcspTargetTest, WritesAGroupOfARowAndReadsItBack) {
  enter_programming();
  // Four instructions at program address 0x80 (words 0x40 to 0x43).
  six({0x24001A, 0x883B0A, 0x200000, 0x880190, 0x200807});  // row write, TBLPAG 0, W7 = 0x80
  // Six registers hold four 24-bit instructions packed in pairs. W0 = 0xCDEF and the low byte of
  // W1 = 0xAB21 give 0x21CDEF; the high byte 0xAB and W2 = 0x5432 give 0xAB5432. The last word
  // clears W6, the read pointer.
  six({0x2CDEF0, 0x2AB211, 0x254322, 0x2A9873, 0x233444, 0x276545, 0xEB0300});
  // Each round moves three registers into two instructions, so two rounds fill the group of four.
  for (int round = 0; round < 2; ++round) {
    six({0xBB0BB6, 0xBBDBB6, 0xBBEBB6, 0xBB1BB6});
  }
  six({0xA8E761, 0x000000});
  six(0x803B00);  // the write runs while WR reads set
  EXPECT_NE(read_w(0) & 0x8000, 0);
  six(0x803B00);
  EXPECT_EQ(read_w(0) & 0x8000, 0);
  const std::vector<uint32_t> program = target_.program();
  EXPECT_EQ(program[0x40], 0x21CDEFu);
  EXPECT_EQ(program[0x41], 0xAB5432u);
  EXPECT_EQ(program[0x42], 0x44A987u);
  EXPECT_EQ(program[0x43], 0x337654u);
  EXPECT_EQ(program[0x44], sim::IcspTarget::kErasedWord);

  six({0x200000, 0x880190, 0x200806, 0xEB0380});  // W6 = 0x80, W7 = 0
  for (int round = 0; round < 2; ++round) {
    six({0xBA1B96, 0xBADBB6, 0xBADBD6, 0xBA1BB6});
  }
  // Reading back packs the instructions the same way, so these are the values first loaded into W0
  // to W5.
  const uint16_t expected[6] = {0xCDEF, 0xAB21, 0x5432, 0xA987, 0x3344, 0x7654};
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(read_w(n), expected[n]) << "W" << n;
  }
  EXPECT_EQ(target_.counters().rows_written, 1u);
}

TEST_F(IcspTargetTest, BulkEraseClearsProgramMemoryAndTellsTheBoard) {
  icsp_image_t image;
  icsp_image_clear(&image);
  image.program[7] = 0x123456;
  target_.load(image);
  enter_programming();
  // 0x404F goes where the row write above put 0x4001; the final instruction that starts the
  // operation is the same.
  six({0x2404FA, 0x883B0A, 0xA8E761});
  EXPECT_EQ(target_.program()[7], sim::IcspTarget::kErasedWord);
  EXPECT_EQ(erase_hooks_, 1);
  EXPECT_EQ(target_.counters().bulk_erases, 1u);
}

TEST_F(IcspTargetTest, AStuckDataLineReadsZeroAndEntersNothing) {
  target_.set_data_stuck_low(true);
  enter(sim::IcspTarget::kEntryKey);
  // With the line held low each key bit arrives as 0, so the key cannot match.
  EXPECT_EQ(target_.mode(), sim::IcspTarget::Mode::kRunning);
  target_.set_data_stuck_low(false);
  enter_programming();
  six(0x2FFFF0);  // MOV #0xFFFF, W0
  // The line sticks only after W0 has been loaded with 0xFFFF, so the zero comes from the line and
  // not from the register.
  target_.set_data_stuck_low(true);
  EXPECT_EQ(read_w(0), 0);
}

}  // namespace
