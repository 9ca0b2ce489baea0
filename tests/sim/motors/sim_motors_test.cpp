// The simulated motor controllers seen from the program's side of the line:
// the echo, the select lines, the boot loader and the run-time protocol.
#include "sim/motors/sim_motors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim_motors_support.h"

namespace {

using sim::MotorControllers;
using sim::MotorStatus;
using sim::MotorVersion;
using sim_motors_test::Bytes;
using sim_motors_test::ProgramSide;
using sim_motors_test::select_all;
using sim_motors_test::select_line;
using sim_motors_test::select_only;

// Talks to four simulated motor controllers on one shared line through ProgramSide, and compares
// the returned bytes and the state in models() with what is expected. The line echoes what is
// sent, so an expected reply begins with the request unless a test has taken echoes away. The
// controllers are shared by the whole suite: they are started once, and before each test they are
// power-cycled, the line is drained and controller 0 alone is selected. Tests of the run-time
// protocol first leave the boot loader through start_selected. page_sums computes the byte sums,
// modulo 256, that the answer to 0x91 must match.
Bytes page_sums(const MotorControllers::Memory& memory) {
  Bytes sums;
  for (size_t page = 0; page < MotorControllers::kPageCount; ++page) {
    uint8_t sum = 0;
    for (size_t i = 0; i < MotorControllers::kPageSize; ++i) {
      sum = static_cast<uint8_t>(sum + memory[page * MotorControllers::kPageSize + i]);
    }
    sums.push_back(sum);
  }
  return sums;
}

// The first argument is taken by value, so appending to it leaves the caller's vector as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SimMotorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_motors_start(), 0);
  }

  void SetUp() override {
    ASSERT_TRUE(line_.is_open());
    // Tests rely on this to zero the counters, bring back the boot loader and restore the firmware
    // that an earlier test erased. The drain comes after it, so that late bytes of the previous
    // test do not land in the next reply.
    models().power_cycle();
    line_.drain();
    select_only(0);
  }

  static MotorControllers& models() { return sim::motor_controllers(); }

  // Brings the selected controllers into their applications.
  void start_selected(size_t answers) { line_.exchange({0xA1}, 4 * answers); }

  // The fixture object is built after SetUpTestSuite has run, so the line is opened once the
  // controllers have been started.
  ProgramSide line_;
};

TEST_F(SimMotorsTest, BoardWritesTheBackupOfWhatTheControllersHold) {
  std::ifstream in(board_path("/firmware/BLC.hex.backup").c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), MotorControllers::firmware_hex());
  // The answer to 0x91 is one sum for each of the 120 pages, after the echo of the request.
  EXPECT_EQ(line_.exchange({0x91}, 120), concat({0x91}, page_sums(MotorControllers::firmware())));
}

TEST_F(SimMotorsTest, EchoesEveryByteBeforeTheAnswer) {
  EXPECT_EQ(line_.exchange({0xE0}, 1), (Bytes{0xE0, 'P'}));
  EXPECT_EQ(line_.exchange({0x00, 0x55, 0xE0}, 1), (Bytes{0x00, 0x55, 0xE0, 'P'}));
}

TEST_F(SimMotorsTest, OnlyASelectedControllerAnswers) {
  select_line(0, false);
  // The echo still arrives with no controller selected, so it belongs to the line; only the 'P' is
  // missing, and the call waits its full 200 ms for it.
  EXPECT_EQ(line_.exchange({0xE0}, 1, 200), (Bytes{0xE0}));
  select_only(2);
  EXPECT_EQ(line_.exchange({0xE0}, 1), (Bytes{0xE0, 'P'}));
  EXPECT_EQ(models().status(2).boot_calls, 1u);
  // Both 0xE0 bytes were sent while controller 0 was deselected, so it has counted neither.
  EXPECT_EQ(models().status(0).boot_calls, 0u);
}

TEST_F(SimMotorsTest, BootLoaderErasesWritesVerifiesAndStarts) {
  EXPECT_EQ(line_.exchange({0xE0}, 1), (Bytes{0xE0, 'P'}));
  EXPECT_EQ(line_.exchange({'a'}, 1), (Bytes{'a', '`'}));
  MotorControllers::Memory blank;
  blank.fill(0xFF);
  EXPECT_EQ(models().memory(0), blank);

  Bytes page(MotorControllers::kPageSize);
  // The values change along the page, so bytes stored out of place would show in the comparison.
  for (size_t i = 0; i < page.size(); ++i) {
    page[i] = static_cast<uint8_t>(i);
  }
  // 'q' itself gets nothing but its echo. The bytes after it are taken as page data, and 'p'
  // follows the last of them.
  EXPECT_EQ(line_.exchange({'q'}, 0), (Bytes{'q'}));
  EXPECT_EQ(line_.exchange(page, 1), concat(page, {'p'}));
  MotorControllers::Memory written = blank;
  std::copy(page.begin(), page.end(), written.begin());
  EXPECT_EQ(models().memory(0), written);
  EXPECT_EQ(line_.exchange({0x91}, 120), concat({0x91}, page_sums(written)));

  EXPECT_EQ(line_.exchange({0xA1}, 4), (Bytes{0xA1, 0xA0, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(models().status(0).boot_loader);
  // The application already runs.
  EXPECT_EQ(line_.exchange({0xE0}, 1), (Bytes{0xE0, 0x00}));
  // 0xE0 got 'P' from the boot loader and gets 0x00 from the application, so the counters are read
  // after the change of mode.
  const MotorStatus status = models().status(0);
  EXPECT_EQ(status.erases, 1u);
  EXPECT_EQ(status.pages_written, 1u);
  EXPECT_EQ(status.starts, 1u);
}

TEST_F(SimMotorsTest, RefusesPagesPastTheLast) {
  line_.exchange({0xE0}, 1);
  const Bytes page(MotorControllers::kPageSize, 0x11);
  // No address is sent with a page: each one goes behind the page before it. After kPageCount
  // pages there is no room left and the next is answered with '!'.
  for (size_t k = 0; k < MotorControllers::kPageCount; ++k) {
    line_.exchange({'q'}, 0);
    // The reply starts with the echo of the whole page, so the verdict is its last byte.
    ASSERT_EQ(line_.exchange(page, 1).back(), 'p') << "page " << k;
  }
  line_.exchange({'q'}, 0);
  EXPECT_EQ(line_.exchange(page, 1).back(), '!');
}

TEST_F(SimMotorsTest, AnswersTheVersionRequestOfItsOwnNumber) {
  start_selected(1);
  const MotorVersion& v = MotorControllers::default_version();
  Bytes expected = {0x01, 0x40, v.soft_major, v.soft_minor};
  expected.insert(expected.end(), v.record.begin(), v.record.end());
  // The 11 answer bytes are two for the software version and nine for the record; with the echo
  // that makes 13.
  EXPECT_EQ(line_.exchange({0x01, 0x40}, 11), expected);
  // Controller 0 answers to number 1, so a request for number 2 leaves it quiet.
  EXPECT_EQ(line_.exchange({0x02, 0x40}, 11, 200), (Bytes{0x02, 0x40}));

  // Up to 1.6 the record has no test date.
  models().set_version(0, {1, 6, {9, 8, 7, 6, 5, 4, 3, 2, 1}});
  // Six of the nine record bytes are sent, so the answer has 8 bytes and the call waits out its
  // 300 ms for the other three.
  EXPECT_EQ(line_.exchange({0x01, 0x40}, 11, 300), (Bytes{0x01, 0x40, 1, 6, 9, 8, 7, 6, 5, 4}));
}

TEST_F(SimMotorsTest, ApplicationReadsBytesByLeadByte) {
  select_all();
  start_selected(4);
  // All four controllers answered the start byte on the same line; nothing of that may remain when
  // the frame goes out.
  line_.drain();
  // A frame, an LED command, garbage, and the start bytes.
  line_.exchange(
      {0x20, 0x0F, 0xF7, 0xFC, 0x00, 0x7F, 0xE0, 0x13, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0}, 0);
  // After the three lead bits 001 come four fields of nine bits. 0x0F ends in 1111 and 0xF7 begins
  // with 11110, which together make 510; the next nine bits are all ones, 511.
  EXPECT_EQ(models().pwm(), (std::array<uint16_t, 4>{0, 510, 511, 0}));
  EXPECT_EQ(models().leds(), 0xFF);
  for (int k = 0; k < 4; ++k) {
    const MotorStatus status = models().status(k);
    EXPECT_EQ(status.frames, 1u) << k;
    EXPECT_EQ(status.led_commands, 1u) << k;
    // 0x7F and 0xE0 are the LED command and 0x13 is the garbage, which leaves the six 0xA0 bytes
    // to count.
    EXPECT_EQ(status.start_bytes, 6u) << k;
  }
  // Bytes inside a frame are never lead bytes.
  line_.exchange({0x3F, 0x8B, 0xE0, 0x60, 0xA0}, 0, 200);
  // On its own 0x8B would ask controller 2 for its speed and 0xA0 would count as a start byte.
  // Here both are frame data, so neither counter moves.
  EXPECT_EQ(models().status(2).speed_answers, 0u);
  EXPECT_EQ(models().status(0).start_bytes, 6u);
}

TEST_F(SimMotorsTest, AddressedControllerAnswersTheSpeedRequest) {
  select_all();
  start_selected(4);
  line_.drain();
  // Motor 2 commanded 200 (field 400): it answers the period of speed 200.
  line_.exchange({0x20, 0x00, 0x06, 0x40, 0x00}, 0);
  const uint16_t period = MotorControllers::period_for_speed(200);
  // The period comes low byte first, as the 0x1234 below shows: 0x34, then 0x12.
  EXPECT_EQ(line_.exchange({0x8B}, 2),
            (Bytes{0x8B, static_cast<uint8_t>(period & 0xFF), static_cast<uint8_t>(period >> 8)}));
  EXPECT_EQ(models().status(2).speed_answers, 1u);
  EXPECT_EQ(models().status(1).speed_answers, 0u);

  models().set_speed_period(0, 0x1234);
  EXPECT_EQ(line_.exchange({0x89}, 2), (Bytes{0x89, 0x34, 0x12}));
}

TEST(SimMotorsPeriodTest, PeriodGivesBackTheSpeedThroughTheProgramsFormula) {
  for (uint32_t speed = 0; speed <= 255; ++speed) {
    // Both divisions drop their remainder, so the period must land the first quotient in a band of
    // 12: for speed 200 that is 3600 to 3611. A period above 48057 would give less than 1200 and
    // wrap the unsigned subtraction.
    const uint16_t period = MotorControllers::period_for_speed(speed);
    ASSERT_NE(period, 0);
    EXPECT_EQ((57669540u / period - 1200u) / 12u, speed);
  }
}

TEST_F(SimMotorsTest, LostEchoesSilentControllersAndVersionsCanBeInjected) {
  models().lose_echoes(1);
  // The echo of 0x11 is lost, so two bytes are left to wait for: the echo of 0xE0 and its answer.
  EXPECT_EQ(line_.exchange({0x11, 0xE0}, 0), (Bytes{0xE0, 'P'}));
  models().set_silent(0, true);
  EXPECT_EQ(line_.exchange({0xE0}, 1, 200), (Bytes{0xE0}));
  models().set_silent(0, false);
  // A negative count loses echoes until it is set again, so it is put back to 0 before the next
  // exchange.
  models().lose_echoes(-1);
  EXPECT_EQ(line_.exchange({0xE0}, 0), (Bytes{'P'}));
  models().lose_echoes(0);

  start_selected(1);
  models().set_version(0, MotorControllers::wrong_version());
  const Bytes answer = line_.exchange({0x01, 0x40}, 11);
  ASSERT_EQ(answer.size(), 13u);
  EXPECT_EQ(answer[2], MotorControllers::wrong_version().soft_major);
  EXPECT_EQ(answer[3], MotorControllers::wrong_version().soft_minor);
  // If the two versions were equal, the checks above would prove nothing.
  EXPECT_NE(MotorControllers::wrong_version(), MotorControllers::default_version());
}

TEST_F(SimMotorsTest, CorruptedPageShowsInItsSum) {
  models().corrupt_page(0, 7);
  const Bytes answer = line_.exchange({0x91}, 120);
  const Bytes sums = page_sums(MotorControllers::firmware());
  ASSERT_EQ(answer.size(), 121u);
  for (size_t page = 0; page < 120; ++page) {
    // Index 0 is the echo, so sums start at 1. The comparison must be true for every page but 7,
    // which also shows that the damage stays in one page.
    EXPECT_EQ(answer[page + 1] == sums[page], page != 7) << "page " << page;
  }
}

}  // namespace
