/*
 * Raises, tests, clears and reports emergencies, and checks the printed text, the state word, the
 * incident file and the calls made to the control machine and the motors. Those calls go through a
 * table of links to probe functions, which note them in one global object. A raise travels from
 * the reason to the state bits, a stop of the control machine for some reasons, and a record
 * appended to the file. The reports then read that file back into captured log lines. State word,
 * raised reasons, links and files outlive a test, so the fixture resets them, and tests that loop
 * over cases call SetUp again for each case.
 */
#include "flight/main/emergency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "flight/state/kelvane_state.h"
#include "platform/flash/flash_records.h"
#include "tests/flight/main/emergency/log_probe.h"

namespace {

// The control machine and the motor re-arm as the emergency sees them.
struct control_probe_t {
  // The values passed to the control machine in order of arrival, so their number also tells how
  // often it was stopped.
  std::vector<int32_t> states_set;
  // What probe_state answers; it ends up as the last word of an incident record.
  int32_t state = 3;
  int32_t rearms = 0;
  // The state word as it was at the moment of the stop, which shows whether a bit was set before
  // or after that call.
  uint32_t state_word_at_stop = 0;
};
// Global because the links are plain functions without an argument that could carry a test object.
control_probe_t g_control;

void probe_set_state(int32_t state) {
  g_control.states_set.push_back(state);
  g_control.state_word_at_stop = kelvane_state_record.kelvane_state;
}
int32_t probe_state() {
  return g_control.state;
}
int32_t probe_rearm() {
  ++g_control.rearms;
  return 0;
}
constexpr emergency_links_t kProbeLinks{probe_set_state, probe_state, probe_rearm};

// Turns a path of the system into its place under the board root. The result is copied into a
// string and so does not depend on what board_path returned.
std::string host_path(const char* system_path) {
  return board_path(system_path).c_str();
}

// A missing file reads as an empty string, so tests that compare the size fail cleanly when no
// record was written.
std::string read_file(const char* system_path) {
  std::ifstream in(host_path(system_path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Resets the measures that go into a record, and tilt2, which is not recorded but is read by the
// angle check.
void clear_measures() {
  kelvane_state_record_t& r = kelvane_state_record;
  r.kelvane_state = 0;
  r.vbat = 0;
  std::fill_n(r.accs, 3, 0.0f);
  std::fill_n(r.gyros, 3, 0.0f);
  r.altitude = 0;
  r.tilt2 = 0.0f;
}

// Every test starts with no reason raised, a clear state record and no
// incident file.
class Emergency : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must drop the motor reason as well, which emergency_clear keeps: the case table raises 1024
    // and right after it expects 3 to stand alone. The probe is replaced afterwards, so a re-arm
    // counted during this clear is forgotten.
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    g_control = control_probe_t{};
    emergency_set_links(&kProbeLinks);
    clear_measures();
    std::filesystem::remove(host_path("/data/emergency.bin"));
    std::filesystem::remove(host_path("/data/exception.bin"));
    std::filesystem::create_directories(host_path("/data"));
  }
  void TearDown() override {
    // Takes the probes out first, so the clear below is not counted by them.
    emergency_set_links(nullptr);
    emergency_clear_with(nullptr, 0, 0xFFFFFFFF);
    clear_measures();
  }

  // Raises and returns what went to standard output.
  static std::string raise_printing(uint32_t reason, int32_t* result = nullptr) {
    // The name and number passed below come back in the text as "kelvane:563". Only one capture of
    // standard output can be open at a time, so each raise closes its own before returning.
    testing::internal::CaptureStdout();
    int32_t r = emergency_raise(reason, "kelvane", 563);
    std::string out = testing::internal::GetCapturedStdout();
    if (result != nullptr) {
      *result = r;
    }
    return out;
  }
};

// The return value separates the two raises: 1 when the reason is new, 0 when it is already up.
// The second one must neither write a record nor stop the control machine again.
TEST_F(Emergency, RaisedTwicePrintsOnceAndRecordsOnce) {
  int32_t first = 0;
  int32_t second = 0;
  EXPECT_EQ(raise_printing(kEmergencyAngles, &first),
            "!!! Emergency landing from kelvane:563. Reason is Angles out of range !!!");
  EXPECT_EQ(raise_printing(kEmergencyAngles, &second), "");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(read_file("/data/emergency.bin").size(), kEmergencyRecordSize);
  EXPECT_EQ(g_control.states_set, std::vector<int32_t>{0});
}

TEST_F(Emergency, RecordHoldsTheStateAtTheRaiseInLittleEndianWords) {
  kelvane_state_record_t& r = kelvane_state_record;
  r.kelvane_state = STATE_FLYING | STATE_ACQ_ON;
  r.vbat = 11100;  // 0x2B5C
  r.accs[0] = 1.0f;
  r.accs[1] = -2.0f;
  r.accs[2] = 0.5f;
  r.gyros[0] = 0.25f;
  r.gyros[1] = 0.0f;
  r.gyros[2] = -1.0f;
  r.altitude = -7;
  g_control.state = 4;
  raise_printing(kEmergencyLink);

  // The length is given because the bytes contain zeros; without it the string would end after the
  // first byte. The second word has the emergency bit although the test never set it, so the
  // record is taken after the raise has changed the state.
  const std::string expected(
      "\x08\x00\x00\x00"   // reason
      "\x01\x00\x00\x88"   // flying, acquisition on, emergency
      "\x5C\x2B\x00\x00"   // 11100 mV
      "\x00\x00\x80\x3F"   // 1.0
      "\x00\x00\x00\xC0"   // -2.0
      "\x00\x00\x00\x3F"   // 0.5
      "\x00\x00\x80\x3E"   // 0.25
      "\x00\x00\x00\x00"   // 0.0
      "\x00\x00\x80\xBF"   // -1.0
      "\xF9\xFF\xFF\xFF"   // -7
      "\x04\x00\x00\x00",  // control state
      kEmergencyRecordSize);
  EXPECT_EQ(read_file("/data/emergency.bin"), expected);
}

TEST_F(Emergency, RecordsAreAppendedToTheFileOfEarlierRuns) {
  raise_printing(kEmergencyBattery);
  raise_printing(kEmergencyUser);
  const std::string file = read_file("/data/emergency.bin");
  ASSERT_EQ(file.size(), 2 * kEmergencyRecordSize);
  // Words are stored low byte first, so the first byte of each record is its reason: 1 for the
  // battery, then 4 for the user.
  EXPECT_EQ(file[0], 1);
  EXPECT_EQ(file[kEmergencyRecordSize], 4);
}

// The state word before and after a raise, and whether the control machine is stopped, for one
// value of the reason.
struct raise_case_t {
  uint32_t reason;
  uint32_t state_before;
  uint32_t state_after;
  bool control_stopped;
  uint32_t state_word_at_stop;  // checked when stopped
  const char* text;
};

TEST_F(Emergency, EachReasonHasItsOwnEffects) {
  const raise_case_t cases[] = {
      {1, 0, STATE_VBAT_LOW | STATE_EMERGENCY, false, 0, "Vbat low"},
      // The angles bit is set before the control machine stops, the user
      // bit after it.
      {2, 0, STATE_ANGLES_OUT | STATE_EMERGENCY, true, STATE_ANGLES_OUT | STATE_EMERGENCY,
       "Angles out of range"},
      {4, 0, STATE_USER_EMERGENCY | STATE_EMERGENCY, true, STATE_EMERGENCY,
       "Emergency signal sent by user"},
      {8, 0, STATE_EMERGENCY, false, 0, "Wifi disconnection"},
      {512, STATE_SENSOR_READY, STATE_EMERGENCY, false, 0,
       "Pic software version not ok. PLEASE CHECK ADC VERSION!"},
      {1024, 0, STATE_MOTORS_PROBLEM | STATE_EMERGENCY, false, 0,
       "Motors have not been initialized correctly"},
      {3, 0, STATE_EMERGENCY, false, 0, "Unknown emergency signal"},
      {16, 0, STATE_EMERGENCY, false, 0, "Unknown emergency signal"},
  };
  for (const raise_case_t& c : cases) {
    SCOPED_TRACE(c.reason);
    // Starts each case afresh inside the one test. Without it the reasons of earlier cases would
    // still be up, 3 would be ignored because of 1 and 2, and the file would hold more than one
    // record.
    SetUp();
    kelvane_state_record.kelvane_state = c.state_before;
    const std::string out = raise_printing(c.reason);
    EXPECT_EQ(out,
              std::string("!!! Emergency landing from kelvane:563. Reason is ") + c.text + " !!!");
    EXPECT_EQ(kelvane_state_record.kelvane_state, c.state_after);
    EXPECT_EQ(emergency_get_flags(), c.reason);
    EXPECT_EQ(g_control.states_set.size(), c.control_stopped ? 1u : 0u);
    if (c.control_stopped) {
      // For the user reason this word lacks STATE_USER_EMERGENCY, although the final state has it,
      // which proves that the bit follows the stop.
      EXPECT_EQ(g_control.state_word_at_stop, c.state_word_at_stop);
    }
    const std::string file = read_file("/data/emergency.bin");
    ASSERT_EQ(file.size(), kEmergencyRecordSize);
    emergency_record_t record{};
    emergency_record_decode(reinterpret_cast<const uint8_t*>(file.data()), &record);
    EXPECT_EQ(record.reason, c.reason);
    // The record has the finished state word, including a bit that was set only after the stop.
    EXPECT_EQ(record.kelvane_state, c.state_after);
  }
}

TEST_F(Emergency, AReasonSharingABitWithARaisedOneDoesNothing) {
  raise_printing(kEmergencyBattery);
  int32_t result = -1;
  // 3 is 1 and 2 together. Since 1 is already up, the whole request is dropped and 2 is not added
  // either, so the flags stay 1.
  EXPECT_EQ(raise_printing(3, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(emergency_get_flags(), 1u);
  EXPECT_EQ(read_file("/data/emergency.bin").size(), kEmergencyRecordSize);
}

TEST_F(Emergency, TestNeedsEveryBitOfTheMask) {
  raise_printing(kEmergencyAngles);
  // 6 asks for 2 and 4 together, and only 2 is up so far. The answer is 0 or 1, not the matching
  // bits.
  EXPECT_EQ(emergency_test(6), 0);
  EXPECT_EQ(emergency_test(2), 1);
  raise_printing(kEmergencyUser);
  EXPECT_EQ(emergency_test(6), 1);
  EXPECT_EQ(emergency_test(8), 0);
}

TEST_F(Emergency, ClearingTheLastReasonEndsTheEmergencyAndRearmsTheMotors) {
  raise_printing(kEmergencyAngles);
  // The cutout bit does not come from the raise and is set by hand, to show that ending the
  // emergency removes it too.
  kelvane_state_set(STATE_CUTOUT, 1);
  emergency_clear(emergency_get_flags());
  EXPECT_EQ(emergency_get_flags(), 0u);
  EXPECT_EQ(kelvane_state_test(STATE_ANGLES_OUT | STATE_EMERGENCY | STATE_CUTOUT), 0);
  EXPECT_EQ(g_control.rearms, 1);
}

// The clear asks for both reasons, but only the user's goes. Because the motor reason remains, the
// emergency bit stays and the motors are not armed again.
TEST_F(Emergency, TheMotorReasonIsNeverCleared) {
  raise_printing(kEmergencyMotors);
  raise_printing(kEmergencyUser);
  emergency_clear(emergency_get_flags());
  EXPECT_EQ(emergency_get_flags(), kEmergencyMotors);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 1);
  EXPECT_EQ(kelvane_state_test(STATE_MOTORS_PROBLEM), 1);
  EXPECT_EQ(kelvane_state_test(STATE_USER_EMERGENCY), 0);
  EXPECT_EQ(g_control.rearms, 0);
}

TEST_F(Emergency, ClearingTheSensorReasonGivesTheBoardBack) {
  kelvane_state_set(STATE_SENSOR_READY, 1);
  // This raise takes the sensor-ready bit away, and clearing the reason has to put it back along
  // with ending the emergency.
  raise_printing(kEmergencySensorSoftware);
  EXPECT_EQ(kelvane_state_test(STATE_SENSOR_READY), 0);
  emergency_clear(emergency_get_flags());
  EXPECT_EQ(kelvane_state_test(STATE_SENSOR_READY), 1);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 0);
}

TEST_F(Emergency, ClearingPartOfTheReasonsKeepsTheEmergency) {
  raise_printing(kEmergencyAngles);
  raise_printing(kEmergencyLink);
  // Only the link reason is named, so the angles reason keeps the emergency going. The re-arm
  // waits until no reason is left.
  emergency_clear(kEmergencyLink);
  EXPECT_EQ(emergency_get_flags(), kEmergencyAngles);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 1);
  EXPECT_EQ(g_control.rearms, 0);
}

TEST_F(Emergency, WithNothingRaisedAClearOnlyRearms) {
  emergency_clear(emergency_get_flags());
  EXPECT_EQ(g_control.rearms, 1);
  EXPECT_EQ(kelvane_state_record.kelvane_state, 0u);
}

TEST_F(Emergency, RecordsOfEarlierRunsAreReportedAtTheNextStart) {
  kelvane_state_record.vbat = 10500;
  g_control.state = 2;
  raise_printing(kEmergencyAngles);
  raise_printing(kEmergencyLink);

  // Opened after the raises, so it captures nothing but the lines of the report.
  log_probe::Scope probe;
  // The result is -1 here just as for a missing file, so the log lines are what shows that records
  // were found. Both show 0x80080000 because the link reason adds no bit of its own and the angles
  // bit is still up.
  EXPECT_EQ(kelvane_report_emergencies(), -1);
  const std::vector<std::string> expected = {
      " *********   Previous runs gave emergency   ********* ",
      " Angles out of range !!!",
      "kelvane_state = 0x80080000",
      "vbat = 10500",
      "ctrl_state = 0x00000002",
      " ----------------------------------- ",
      " Wifi disconnection !!!",
      "kelvane_state = 0x80080000",
      "vbat = 10500",
      "ctrl_state = 0x00000002",
      " **************************************************** ",
  };
  EXPECT_EQ(probe.lines(), expected);
  // Reading does not consume the file.
  EXPECT_EQ(read_file("/data/emergency.bin").size(), 2 * kEmergencyRecordSize);
}

TEST_F(Emergency, AMissingOrEmptyFileReportsNothing) {
  log_probe::Scope probe;
  EXPECT_EQ(kelvane_report_emergencies(), -1);
  // Leaves an empty file behind, so the next call covers a file that exists but has no record,
  // where the call before found none.
  std::ofstream(host_path("/data/emergency.bin"), std::ios::binary).flush();
  EXPECT_EQ(kelvane_report_emergencies(), -1);
  EXPECT_EQ(kelvane_report_exceptions(), -1);
  EXPECT_TRUE(probe.lines().empty());
}

TEST_F(Emergency, AHalfWrittenLastRecordIsNotReported) {
  raise_printing(kEmergencyUser);
  std::ofstream(host_path("/data/emergency.bin"), std::ios::binary | std::ios::app)
      << std::string(20, '\x01');
  log_probe::Scope probe;
  kelvane_report_emergencies();
  const std::vector<std::string> lines = probe.lines();
  // One record gives six lines: the heading, the reason, three values and the closing line.
  // Reporting the 20 extra bytes as a second record would add a separator and four more, making
  // 11.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], " Emergency signal sent by user !!!");
}

TEST_F(Emergency, ExceptionRecordsGetTheirOwnFrameAndNoBody) {
  // The length of 8 keeps the zero bytes in the text. None of these bytes may show up in the log,
  // only the frame and one separator.
  std::ofstream(host_path("/data/exception.bin"), std::ios::binary)
      << std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8);
  log_probe::Scope probe;
  EXPECT_EQ(kelvane_report_exceptions(), -1);
  const std::vector<std::string> expected = {
      " *********   Previous runs gave exceptions   ********* ",
      " ----------------------------------- ",
      " ***************************************************** ",
  };
  EXPECT_EQ(probe.lines(), expected);
}

TEST_F(Emergency, CheckAnglesComparesStrictlyWithItsLimits) {
  // One set of measures and whether it must raise the angles reason.
  struct angles_case_t {
    float tilt2;
    float acc_z;
    bool raises;
  };
  const float tilt_limit = 2.4674013f;
  // The first row sits exactly on both limits and must not raise; the next two go one float step
  // above one limit each. The last shows that the acceleration is limited upwards only, since
  // -2000 passes.
  const angles_case_t cases[] = {
      {tilt_limit, 500.0f, false},
      {std::nextafter(tilt_limit, 3.0f), 0.0f, true},
      {0.0f, std::nextafter(500.0f, 501.0f), true},
      {0.0f, -2000.0f, false},
  };
  // Pins the decimal constant to one exact float. If it were rounded to a neighbour, the rows at
  // the limit and one step above it would no longer test the boundary.
  EXPECT_EQ(std::bit_cast<uint32_t>(tilt_limit), 0x401de9e7u);
  for (const angles_case_t& c : cases) {
    SCOPED_TRACE(c.tilt2);
    SetUp();
    kelvane_state_record.tilt2 = c.tilt2;
    kelvane_state_record.accs[2] = c.acc_z;
    // Captured only to keep the text of a raise out of the test's output; the text itself is not
    // checked here.
    testing::internal::CaptureStdout();
    const int32_t result = kelvane_check_angles();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.raises ? 1 : 0);
    EXPECT_EQ(emergency_get_flags(), c.raises ? kEmergencyAngles : 0u);
  }
}

}  // namespace
