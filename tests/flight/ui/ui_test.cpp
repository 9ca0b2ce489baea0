/*
 * Feeds packed pilot words to the input decoder and checks where the result goes: the getters, the
 * start bit of the aircraft state, the control input source, the emergency flags and the staged
 * navdata option. The decoder compares a new word with the stored one for its emergency edge and
 * start log, so the order of words within a test matters. All of this is global state, which the
 * fixture returns to an unlocked, neutral pilot before each test. Separate tests cover the lock,
 * the two kinds of reset and the misc values.
 */
#include "flight/ui/ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "flight/control/control_context.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "tests/flight/motors/motors_log_capture.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

// The five two-bit fields, at bits 28, 24, 22, 20 and 18, each hold 1 here. The decoder subtracts
// one, so they read 0.
constexpr uint32_t kNeutral = 0x11540000;
constexpr uint32_t kEmergencyBit = 1U << 8;
constexpr uint32_t kStartBit = 1U << 9;

// Puts the shared input, emergency and state records back to a known start, and counts log lines
// for the tests that capture them.
class UserInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    navdata_init();
    // Has to come before the neutral word, which a locked decoder wouldn't store. That word also
    // lowers the emergency bit, so the next word that sets it is a rising edge.
    ui_set_lock(0);
    ui_decode_input(kNeutral);
    emergency_clear(emergency_get_flags());
    kelvane_state_record.kelvane_state = 0;
    // The source that a tilt replaces, so a switch can be seen.
    control_context.input_source = kControlSourcePcmd;
  }
  void TearDown() override {
    ui_set_lock(0);
    emergency_clear(emergency_get_flags());
  }

  // Counts whole lines that are equal to the text, not lines that merely contain it.
  static int count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
};

// An input word and the value each getter must return for it. The members with a number are named
// after the lowest bit of their field, or after their single bit.
struct word_case_t {
  std::string name;
  uint32_t word;
  int32_t pitch;
  int32_t roll;
  int32_t yaw;
  int32_t vertical;
  int32_t input18;
  int32_t input20;
  int32_t input22;
  int32_t start;
  int32_t bit0;
  int32_t bit2;
};

void PrintTo(const word_case_t& c, std::ostream* out) {
  *out << c.name;
}

class UserInputWordTest : public UserInputTest,
                          public ::testing::WithParamInterface<word_case_t> {};

// As an example, 0x02540000 has 0 in the pitch field and 2 in the roll field, which read as -1 and
// +1. Yaw and vertical are pairs of single bits instead, and setting both bits of a pair gives 0.
// The same values must also reach navdata option 8, four bytes apart.
TEST_P(UserInputWordTest, DecodesEveryField) {
  const word_case_t& c = GetParam();
  ui_decode_input(c.word);
  EXPECT_EQ(ui_get_tilt_a(), c.pitch);
  EXPECT_EQ(ui_get_tilt_b(), c.roll);
  EXPECT_EQ(ui_get_yaw_input(), c.yaw);
  EXPECT_EQ(ui_get_gaz_input(), c.vertical);
  EXPECT_EQ(ui_get_input_bits18(), c.input18);
  EXPECT_EQ(ui_get_input_bits20(), c.input20);
  EXPECT_EQ(ui_get_input_bits22(), c.input22);
  EXPECT_EQ(ui_get_start(), c.start);
  EXPECT_EQ(ui_get_bit0(), c.bit0);
  EXPECT_EQ(ui_get_bit2(), c.bit2);
  EXPECT_EQ(ui_get_emergency(), 0);
  EXPECT_EQ(ui_get_velocity_mode(), 2);  // never written
  EXPECT_EQ(kelvane_state_test(STATE_START), c.start);
  // The navdata input option: pitch, roll, yaw, vertical, bit 0.
  EXPECT_EQ(static_cast<int32_t>(navdata_probe::staged_word(8, 4)), c.pitch);
  EXPECT_EQ(static_cast<int32_t>(navdata_probe::staged_word(8, 8)), c.roll);
  EXPECT_EQ(static_cast<int32_t>(navdata_probe::staged_word(8, 12)), c.yaw);
  EXPECT_EQ(static_cast<int32_t>(navdata_probe::staged_word(8, 16)), c.vertical);
  EXPECT_EQ(static_cast<int32_t>(navdata_probe::staged_word(8, 20)), c.bit0);
}

//                         word        pitch roll yaw vert  18  20  22 start b0 b2
INSTANTIATE_TEST_SUITE_P(
    Words, UserInputWordTest,
    ::testing::Values(
        word_case_t{"Neutral", 0x11540000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        word_case_t{"AllZeroReadsMinusOne", 0x00000000, -1, -1, 0, 0, -1, -1, -1, 0, 0, 0},
        word_case_t{"FieldsAtTwoReadPlusOne", 0x22A80000, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0},
        word_case_t{"FieldsAtThreeReadTwo", 0x33FC0000, 2, 2, 0, 0, 2, 2, 2, 0, 0, 0},
        word_case_t{"RollRightPitchDown", 0x02540000, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        word_case_t{"YawRight", 0x11540020, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        word_case_t{"YawLeft", 0x11540010, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0},
        word_case_t{"YawBothCancel", 0x11540030, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        word_case_t{"Up", 0x11540008, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        word_case_t{"Down", 0x11540002, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0},
        word_case_t{"UpDownCancel", 0x1154000A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        word_case_t{"Start", 0x11540200, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        word_case_t{"Bit0AndBit2", 0x11540005, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
        word_case_t{"TrimFieldsAlone", 0x11640000, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        word_case_t{"UnusedBitsIgnored", 0xD157FCC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<word_case_t>& param) { return param.param.name; });

// A word without tilt leaves the source as it was, even when it carries the start bit. One tilted
// axis is enough to switch it.
TEST_F(UserInputTest, TiltSwitchesTheInputSourceToTheDiscreteAxes) {
  ui_decode_input(kNeutral | kStartBit);
  EXPECT_EQ(control_context.input_source, kControlSourcePcmd);
  ui_decode_input(0x02540000);  // roll +1, pitch -1
  EXPECT_EQ(control_context.input_source, kControlSourceRef);
  // Put back by hand, or the second check would pass on the result of the first.
  control_context.input_source = kControlSourcePcmd;
  ui_decode_input(0x12540000);  // roll +1 alone
  EXPECT_EQ(control_context.input_source, kControlSourceRef);
}

// The decoder raises the reason only when the stored bit was 0. After the clear a held bit
// therefore stays silent, and the pilot has to release it and press again.
TEST_F(UserInputTest, EmergencyIsRaisedOnTheRisingEdgeOnly) {
  ui_decode_input(kNeutral | kEmergencyBit);
  EXPECT_EQ(emergency_get_flags(), kEmergencyUser);
  EXPECT_EQ(ui_get_emergency(), 1);
  // Cleared behind the decoder's back: a held bit is no new request.
  emergency_clear(kEmergencyUser);
  ui_decode_input(kNeutral | kEmergencyBit);
  EXPECT_EQ(emergency_get_flags(), 0u);
  ui_decode_input(kNeutral);
  EXPECT_EQ(emergency_get_flags(), 0u);
  ui_decode_input(kNeutral | kEmergencyBit);
  EXPECT_EQ(emergency_get_flags(), kEmergencyUser);
}

// The lock stops the decoder from storing inputs, so start, tilt and yaw keep their neutral values
// and the state bit stays 0. The input source and the emergency are handled all the same, so a
// locked pilot can still stop the aircraft.
TEST_F(UserInputTest, LockKeepsTheInputsButStillActsOnEmergencyAndSource) {
  ui_set_lock(1);
  EXPECT_EQ(ui_get_lock(), 1);
  ui_decode_input(0x02540000 | kStartBit | 0x20);
  EXPECT_EQ(ui_get_start(), 0);
  EXPECT_EQ(kelvane_state_test(STATE_START), 0);
  EXPECT_EQ(ui_get_tilt_b(), 0);
  EXPECT_EQ(ui_get_yaw_input(), 0);
  EXPECT_EQ(control_context.input_source, kControlSourceRef);

  ui_decode_input(kNeutral | kEmergencyBit);
  EXPECT_EQ(emergency_get_flags(), kEmergencyUser);
  // The stored bit never changes while locked: each word raises again.
  emergency_clear(kEmergencyUser);
  ui_decode_input(kNeutral | kEmergencyBit);
  EXPECT_EQ(emergency_get_flags(), kEmergencyUser);
  EXPECT_EQ(ui_get_emergency(), 0);

  // After unlocking, the next word is stored as usual. Nothing from the locked words is caught up.
  ui_set_lock(0);
  ui_decode_input(kNeutral | kStartBit);
  EXPECT_EQ(ui_get_start(), 1);
}

// Three words give two lines: the repeated start is no change and isn't logged.
TEST_F(UserInputTest, StartChangesAreLogged) {
  MotorsLogCapture log;
  ui_decode_input(kNeutral | kStartBit);
  ui_decode_input(kNeutral | kStartBit);
  ui_decode_input(kNeutral);
  const auto lines = log.lines();
  EXPECT_EQ(count(lines, "Start pressed - start value is 1"), 1);
  EXPECT_EQ(count(lines, "Start pressed - start value is 0"), 1);
}

// The word sets both tilts, yaw, up and bit 0 together with the start, so each value that the
// reset clears or keeps was non-zero before. Tilts, yaw and start go to 0, while the vertical
// input and bit 0 stay. The staged navdata is brought up to date as well.
TEST_F(UserInputTest, ForcedResetLandsAStartedPilot) {
  ui_decode_input(0x22A80000 | kStartBit | 0x20 | 0x08 | 0x01);
  MotorsLogCapture log;
  EXPECT_EQ(ui_reset_input(1), 0);
  EXPECT_EQ(ui_get_start(), 0);
  EXPECT_EQ(kelvane_state_test(STATE_START), 0);
  EXPECT_EQ(ui_get_tilt_a(), 0);
  EXPECT_EQ(ui_get_tilt_b(), 0);
  EXPECT_EQ(ui_get_yaw_input(), 0);
  EXPECT_EQ(ui_get_gaz_input(), 1);  // the vertical input is kept
  EXPECT_EQ(navdata_probe::staged_word(8, 4), 0u);
  EXPECT_EQ(navdata_probe::staged_word(8, 16), 1u);
  EXPECT_EQ(navdata_probe::staged_word(8, 20), 1u);
  EXPECT_EQ(count(log.lines(), "Forced landing - start value is 0"), 1);

  // The start is already 0, so a second forced reset has nothing to land and the log line isn't
  // repeated.
  ui_reset_input(1);
  EXPECT_EQ(count(log.lines(), "Forced landing - start value is 0"), 1);
}

// Without the force flag the tilt is cleared but the start and its state bit stay, so the aircraft
// keeps flying, and nothing is logged.
TEST_F(UserInputTest, UnforcedResetKeepsTheStart) {
  ui_decode_input(0x22A80000 | kStartBit);
  MotorsLogCapture log;
  ui_reset_input(0);
  EXPECT_EQ(ui_get_start(), 1);
  EXPECT_EQ(kelvane_state_test(STATE_START), 1);
  EXPECT_EQ(ui_get_tilt_a(), 0);
  EXPECT_TRUE(log.lines().empty());
}

// A first misc value with the two state bits it must produce.
struct misc_case_t {
  int32_t a;
  int32_t altitude_ok;
  int32_t camera_velocity;
};

// 0 clears both bits, 1 sets the altitude bit alone, and the other values tried, -1 and 7 among
// them, set both just as 2 does.
TEST_F(UserInputTest, MiscFirstValueSelectsAltitudeAndCameraVelocity) {
  const misc_case_t cases[] = {{2, 1, 1}, {1, 1, 0}, {0, 0, 0}, {-1, 1, 1}, {7, 1, 1}};
  for (const misc_case_t& c : cases) {
    SCOPED_TRACE(c.a);
    // Both bits start opposite to the expected altitude bit, so a call that wrote nothing would
    // fail in each case.
    kelvane_state_set(STATE_ALTITUDE_OK | STATE_CAMERA_VELOCITY, c.altitude_ok == 0 ? 1 : 0);
    ui_set_misc(c.a, 21, 2001, 3001);
    EXPECT_EQ(kelvane_state_test(STATE_ALTITUDE_OK), c.altitude_ok);
    EXPECT_EQ(kelvane_state_test(STATE_CAMERA_VELOCITY), c.camera_velocity);
  }
  // The other three values are only stored, and the getters return them unchanged.
  EXPECT_EQ(ui_get_misc_b(), 21);
  EXPECT_EQ(ui_get_misc_c(), 2001);
  EXPECT_EQ(ui_get_misc_d(), 3001);
}

}  // namespace
