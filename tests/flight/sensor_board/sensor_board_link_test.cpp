// The sensor-board link against the simulated board: commands and their
// replies, the records, the frame read with its time-out, resync.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/sensor_board/sim_board_fixture.h"

namespace {

class SensorBoardLinkTest : public sensor_board_test::SimBoardTest {
 protected:
  // Opens the line, throws away what is already on it, and only then asks the version, so that old
  // bytes are not taken for the reply. The version is stored in the link because record and frame
  // reads depend on it. Clearing the command list last lets each test see only what it sent.
  void SetUp() override {
    SimBoardTest::SetUp();
    ASSERT_EQ(ouvrir_uart_pic() & 0xFFFF, 0);
    drain();
    ASSERT_EQ(lecture_version_pic(&adc_link()->version) & 0xFFFF, 0);
    mcu().clear_commands();
  }
  // Streaming with the acquisition on, its first frame read.
  static void start_acquiring(adc_frame_t* frame) {
    // A failed assertion in a helper only leaves that helper. The wrapper passes the failure on,
    // so no frame is awaited from a board that is not streaming.
    ASSERT_NO_FATAL_FAILURE(start_stream());
    kelvane_state_set(STATE_ACQ_ON, 1);
    // Both bits start cleared, so a test that finds them set knows that its own time-out did it.
    kelvane_state_set(STATE_ADC_TIMEOUT | STATE_EMERGENCY, 0);
    ASSERT_EQ(adc_read_frame(frame) & 0xFFFF, 0);
  }
  // Sending the command does not mean that the board has acted on it. The wait, of up to 2
  // seconds, makes sure that frames are really on their way before a test goes on.
  static void start_stream() {
    ASSERT_EQ(adc_send_command(kAdcCmdStart) & 0xFFFF, 0);
    ASSERT_TRUE(
        mcu().wait_for([](const sim::SensorMcu& board) { return board.streaming(); }, 2000));
  }
};

TEST_F(SensorBoardLinkTest, OpensTheBoardLineAtItsSpeedAndReadsTheVersion) {
  EXPECT_STREQ(adc_link()->config.device, "/dev/ttyPA2");
  // The speed is held as the Linux terminal constant B460800, octal 010004, which is 4100 in
  // decimal.
  EXPECT_EQ(adc_link()->config.speed, 4100);  // 460800 baud
  EXPECT_EQ(adc_link()->config.sync, 0);
  EXPECT_EQ(adc_link()->config.blocking, 1);
  EXPECT_EQ(adc_link()->version, sim::kSensorFirmwareVersion);
}

// One command and what must come of it. With written false, the command is refused before any byte
// goes to the board.
struct command_case_t {
  int32_t code;
  const char* logged;  // NULL: no log line
  bool written;
};

TEST_F(SensorBoardLinkTest, SendsAcceptedCommandsAndRefusesOthers) {
  const command_case_t cases[] = {
      {kAdcCmdUltrasound22Hz, "change the ultrasound frequency. 22,22Hz", true},
      {kAdcCmdUltrasound25Hz, "change the ultrasound frequency. 25Hz", true},
      {kAdcCmdSeparationOn, "Enabled the separation of sources ultrasound", true},
      {kAdcCmdSeparationOff, "Disables the ultrasound source separation", true},
      {kAdcCmdBoardCalibration, "Activate the calibration of the PIC", true},
      {kAdcCmdUltrasoundOn, "Reactive ultrasound", true},
      {kAdcCmdUltrasoundTest, "Activate the ultrasound test", true},
      {9, "adc_send_command adc_cmd 9 unknown", false},
      {kAdcCmdTestFrame, "adc_send_command adc_cmd 4 unknown", false},
      {-1, "adc_send_command adc_cmd -1 unknown", false},
  };
  for (const command_case_t& c : cases) {
    SCOPED_TRACE(c.code);
    log_clear();
    mcu().clear_commands();
    const int32_t state = adc_get_link_state();
    const int result = adc_send_command(c.code);
    // A refusal returns -1, whose low 16 bits are not zero, so success in those bits must agree
    // with the command having been written.
    EXPECT_EQ((result & 0xFFFF) == 0, c.written);
    EXPECT_TRUE(log().has(c.logged));
    EXPECT_EQ(adc_get_link_state(), state);
    // A version request after it shows what reached the board, in order.
    uint32_t version = 0;
    // The reply also serves as a marker: the board handles its bytes in order, so once it has
    // answered, an earlier command is on its list. A refused command can only be shown this way,
    // as there is nothing of it to wait for.
    ASSERT_EQ(lecture_version_pic(&version) & 0xFFFF, 0);
    const std::vector<uint8_t> expected =
        c.written ? std::vector<uint8_t>{static_cast<uint8_t>(c.code), kAdcCmdVersion}
                  : std::vector<uint8_t>{kAdcCmdVersion};
    EXPECT_EQ(mcu().commands(), expected);
  }
  // The 25 Hz command was the last to choose a frequency; the ultrasound commands sent after it
  // must leave that choice alone.
  EXPECT_EQ(mcu().ultrasound_command(), kAdcCmdUltrasound25Hz);
}

TEST_F(SensorBoardLinkTest, StartAndStopMoveTheLinkState) {
  start_stream();
  EXPECT_EQ(adc_get_link_state(), kAdcLinkAcquiring);
  EXPECT_EQ(adc_link()->started, 1);
  EXPECT_EQ(adc_send_command(kAdcCmdStop) & 0xFFFF, 0);
  // Stopping only requests the stop and leaves the line open. The closed state belongs to
  // adc_stop(), tested at the end.
  EXPECT_EQ(adc_get_link_state(), kAdcLinkStopRequested);
  EXPECT_TRUE(mcu().wait_for([](const sim::SensorMcu& board) { return !board.streaming(); }, 2000));
}

TEST_F(SensorBoardLinkTest, AClosedLineFailsEveryOperationInsteadOfCrashing) {
  ASSERT_EQ(fermeture_uart_pic() & 0xFFFF, 0);
  EXPECT_EQ(adc_link()->read, nullptr);
  EXPECT_EQ(adc_link()->write, nullptr);
  EXPECT_EQ(adc_send_command(kAdcCmdStop), -1);
  EXPECT_EQ(adc_get_link_state(), kAdcLinkStopRequested);  // set before the write
  EXPECT_EQ(adc_send_command(kAdcCmdStart), -1);
  // Unlike the link state, the started flag follows the outcome: a start that could not be written
  // leaves it at 0.
  EXPECT_EQ(adc_link()->started, 0);
  uint32_t version = 0x1234;
  EXPECT_EQ(lecture_version_pic(&version), -1);
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(version, 0x1234u);
  adc_frame_t frame{};
  EXPECT_EQ(adc_read_frame(&frame), -1);
}

TEST_F(SensorBoardLinkTest, ReadsTheBoardRecords) {
  pic_production_record_t production{};
  ASSERT_EQ(lecture_production_pic(adc_link()->version, &production) & 0xFFFF, 0);
  EXPECT_EQ(0, std::memcmp(production.bytes, sim::SensorMcu::factory_production().data(),
                           kPicProductionSize));
  pic_calibration_record_t calibration{};
  ASSERT_EQ(lecture_calibration_pic(adc_link()->version, &calibration) & 0xFFFF, 0);
  EXPECT_EQ(0, std::memcmp(calibration.bytes, sim::SensorMcu::factory_calibration().data(),
                           kPicCalibrationSize));
  uint8_t hard_version = 0;
  ASSERT_EQ(adc_ask(kAdcCmdHardVersion, 1, &hard_version) & 0xFFFF, 0);
  EXPECT_EQ(hard_version, sim::SensorMcu::kHardVersion);
}

TEST_F(SensorBoardLinkTest, AnOldBoardGivesZeroCalibrationWithoutTalking) {
  pic_calibration_record_t calibration;
  // Filled with a value other than zero, so that the zeros found below must have been written by
  // the call.
  std::memset(calibration.bytes, 0xAA, sizeof calibration.bytes);
  EXPECT_EQ(lecture_calibration_pic(0x40026, &calibration) & 0xFFFF, 0);
  EXPECT_EQ(calibration.bytes[0], 0);
  EXPECT_EQ(calibration.bytes[kPicCalibrationSize - 1], 0);
  // Writing to such a board succeeds too, without sending anything. A caller can therefore handle
  // old and new boards alike, and the empty command list below covers both calls.
  EXPECT_EQ(ecriture_calibration_pic(0x40026, &calibration) & 0xFFFF, 0);
  EXPECT_TRUE(mcu().commands().empty());
}

TEST_F(SensorBoardLinkTest, WritesRecordsTheBoardKeeps) {
  pic_production_record_t production{};
  for (size_t i = 0; i < kPicProductionSize; ++i) {
    production.bytes[i] = static_cast<uint8_t>(i);
  }
  pic_calibration_record_t calibration{};
  for (size_t i = 0; i < kPicCalibrationSize; ++i) {
    // The two patterns share no value: the production bytes run from 0x00 to 0x67 and these from
    // 0xA0 to 0xBD. A mix-up of the records would show.
    calibration.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(ecriture_production_pic(adc_link()->version, &production) & 0xFFFF, 0);
  EXPECT_EQ(ecriture_calibration_pic(adc_link()->version, &calibration) & 0xFFFF, 0);
  pic_production_record_t production_back{};
  pic_calibration_record_t calibration_back{};
  ASSERT_EQ(lecture_production_pic(adc_link()->version, &production_back) & 0xFFFF, 0);
  ASSERT_EQ(lecture_calibration_pic(adc_link()->version, &calibration_back) & 0xFFFF, 0);
  EXPECT_EQ(pic_compare_production(&production, &production_back), 0);
  EXPECT_EQ(pic_compare30(&calibration, &calibration_back), 0);
}

TEST_F(SensorBoardLinkTest, AReplyThatNeverComesTimesOut) {
  mcu().ignore_command(kAdcCmdVersion, true);
  // Sets the time-out explicitly, so that the wait for the missing reply does not depend on what
  // the fixture chose.
  adc_link()->read_budget_us = kPicReadBudgetUs;
  uint32_t version = 0;
  EXPECT_EQ(lecture_version_pic(&version), -1);
  EXPECT_TRUE(log().has("pic_read_select timeout"));
  mcu().ignore_command(kAdcCmdVersion, false);
}

TEST_F(SensorBoardLinkTest, ReadsTheFramesInSequenceAndTheyPassTheCheck) {
  start_stream();
  adc_frame_t frame{};
  ASSERT_EQ(adc_read_frame(&frame) & 0xFFFF, 0);
  // The first frame read sets the start, since the number it carries is not fixed. Counting in 16
  // bits like the frame makes the expected value wrap from 65535 to 0 together with it.
  uint16_t expected = frame.sequence;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(adc_read_frame(&frame) & 0xFFFF, 0);
    ++expected;
    EXPECT_EQ(frame.sequence, expected);
    uint16_t sum = 0;
    EXPECT_TRUE(adc_frame_check(frame, &sum)) << "frame " << frame.sequence;
  }
  EXPECT_EQ(frame.count, kAdcFrameCount);
}

// A reader held off past its whole budget (no time left at all) still
// takes a frame that is waiting: only an empty line is a time-out.
TEST_F(SensorBoardLinkTest, AReaderLatePastItsBudgetStillTakesAWaitingFrame) {
  adc_frame_t frame{};
  ASSERT_NO_FATAL_FAILURE(start_acquiring(&frame));
  // The next frame queued whole on the line before the read.
  const auto queued = [] {
    // FIONREAD tells how many bytes are waiting without taking any, so the frame is still whole
    // for the read that follows.
    int bytes = 0;
    return ::ioctl(adc_link()->socket.fd, FIONREAD, &bytes) == 0 &&
           bytes >= static_cast<int>(kAdcFrameSize);
  };
  for (int waited_ms = 0; waited_ms < 20000 && !queued(); ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(queued());
  // Leaves no time to wait at all, so the read can succeed only with what is already queued. The
  // usual budget is put back right after the call.
  adc_link()->read_budget_us = 0;
  const int result = adc_read_frame(&frame);
  adc_link()->read_budget_us = kPicReadBudgetUs;
  EXPECT_EQ(result & 0xFFFF, 0);
  EXPECT_FALSE(log().has("pic_read_select timeout"));
  EXPECT_EQ(kelvane_state_test(STATE_ACQ_ON), 1);
}

TEST_F(SensorBoardLinkTest, AFrameThatNeverComesStopsTheAcquisition) {
  adc_frame_t frame{};
  ASSERT_NO_FATAL_FAILURE(start_acquiring(&frame));
  mcu().set_silent(true);
  adc_link()->read_budget_us = kPicReadBudgetUs;
  int result = 0;
  // Frames already under way arrive first.
  for (int i = 0; i < 100 && result == 0; ++i) {
    result = adc_read_frame(&frame) & 0xFFFF;
  }
  mcu().set_silent(false);
  // The result was masked in the loop, so a return of -1 shows as 0xFFFF.
  EXPECT_EQ(result & 0xFFFF, 0xFFFF);
  EXPECT_TRUE(log().has("pic_read_select timeout"));
  EXPECT_TRUE(log().has("!!! ADC timeout !!!"));
  EXPECT_EQ(kelvane_state_test(STATE_ADC_TIMEOUT), 1);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 1);
  // The time-out does more than fail the read: it raises the time-out and emergency bits and takes
  // the acquisition bit down, which start_acquiring() had set the other way round.
  EXPECT_EQ(kelvane_state_test(STATE_ACQ_ON), 0);
}

TEST_F(SensorBoardLinkTest, BelowTheSupportedFirmwareTheFrameReadFails) {
  start_stream();
  // Only the version noted in the link changes; the board goes on streaming its usual frames. The
  // refusal thus rests on the noted version and not on the bytes received.
  adc_link()->version = 0x4002A;
  adc_link()->read_budget_us = kPicReadBudgetUs;
  testing::internal::CaptureStdout();
  adc_frame_t frame{};
  // A marker to show that a refused frame leaves the caller's structure untouched.
  frame.sequence = 0x5555;
  const int result = adc_read_frame(&frame);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(frame.sequence, 0x5555);
  EXPECT_NE(out.find("unsupported ADC frame version"), std::string::npos);
  adc_link()->version = sim::kSensorFirmwareVersion;
}

TEST_F(SensorBoardLinkTest, ResyncFindsTheBoardsRunAndTheNextFrameIsWhole) {
  start_stream();
  adc_frame_t frame{};
  ASSERT_EQ(adc_read_frame(&frame) & 0xFFFF, 0);
  // Let frames pile up unread: the resync must not be fooled by them.
  ASSERT_TRUE(
      mcu().wait_for([&](const sim::SensorMcu& board) { return board.frames_sent() > 20; }, 5000));
  testing::internal::CaptureStdout();
  EXPECT_EQ(adc_resync(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(adc_link()->started, 1);
  int run = 0;
  int count = 0;
  // The resync prints two numbers: the length of the run it found and how many bytes it had read
  // by then. The second varies here with what was still on the line, so only its upper limit is
  // checked.
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &run, &count), 2) << out;
  EXPECT_EQ(run, 8);
  EXPECT_LE(count, 81);
  ASSERT_EQ(adc_read_frame(&frame) & 0xFFFF, 0);
  EXPECT_TRUE(adc_frame_check(frame, nullptr));
}

// A scripted answer to the resync and what must follow from it: the result, and the two numbers
// printed.
struct resync_case_t {
  const char* name;
  std::vector<uint8_t> answer;
  int result;
  int run;
  int count;
};

// Builds a byte sequence from pairs of value and repeat count: {0x00, 1} and {0xFF, 8} give nine
// bytes, one zero and then eight of 0xFF.
std::vector<uint8_t> bytes(std::initializer_list<std::pair<uint8_t, int>> runs) {
  std::vector<uint8_t> out;
  for (const auto& [value, count] : runs) {
    out.insert(out.end(), static_cast<size_t>(count), value);
  }
  return out;
}

TEST_F(SensorBoardLinkTest, ResyncCountsTheRunOfEightByBytes) {
  const resync_case_t cases[] = {
      {"zero then eight", bytes({{0x00, 1}, {0xFF, 8}}), 0, 8, 9},
      {"seven restart", bytes({{0xFF, 7}, {0x00, 1}, {0xFF, 8}}), 0, 8, 16},
      {"never eight", bytes({{0xFF, 7}, {0x00, 1}, {0xFF, 7}, {0x00, 1}, {0x12, 70}}), -1, 0, 81},
  };
  for (const resync_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    mcu().script_resync_answer(c.answer);
    // Marks the stream as running, so that the resync looks for the run. With 0 it would merely
    // start the stream, as the next test shows.
    adc_link()->started = 1;
    testing::internal::CaptureStdout();
    const int result = adc_resync();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // The count includes the bytes before the run: 1 + 8 = 9, and 7 + 1 + 8 = 16 because the zero
    // sets the run back to nothing. The last answer has 86 bytes without eight in a row, so the
    // search gives up at 81 with a run of 0.
    EXPECT_EQ(out, std::to_string(c.run) + " " + std::to_string(c.count) + "\n");
    EXPECT_EQ(adc_link()->started, 1);
  }
}

TEST_F(SensorBoardLinkTest, ResyncOfAStoppedStreamStartsIt) {
  adc_link()->started = 0;
  EXPECT_EQ(adc_resync() & 0xFFFF, 0);
  EXPECT_EQ(adc_link()->started, 1);
  EXPECT_TRUE(mcu().wait_for([](const sim::SensorMcu& board) { return board.streaming(); }, 2000));
}

TEST_F(SensorBoardLinkTest, TestFrameCheckReadsTheBoardsTestReply) {
  EXPECT_EQ(adc_check_test_frame(), 0);
  // The stream was not running before the check, so it is not started afterwards.
  EXPECT_EQ(adc_link()->started, 0);
  mcu().ignore_command(kAdcCmdTestFrame, true);
  EXPECT_EQ(adc_check_test_frame(), -1);
  mcu().ignore_command(kAdcCmdTestFrame, false);
}

TEST_F(SensorBoardLinkTest, TestFrameCheckOfAStreamStopsItAndStartsItAgain) {
  start_stream();
  mcu().clear_commands();
  adc_check_test_frame();  // what it reads depends on where the stream was
  EXPECT_EQ(adc_link()->started, 1);
  // The stream has to stop before the test frame is asked for, or its frames would mix with the
  // reply. The start comes last and only because the stream was running.
  const std::vector<uint8_t> expected = {kAdcCmdStop, kAdcCmdTestFrame, kAdcCmdStart};
  EXPECT_TRUE(mcu().wait_for(
      [&](const sim::SensorMcu& board) { return board.commands() == expected; }, 2000));
}

TEST_F(SensorBoardLinkTest, StopClosesTheLine) {
  start_stream();
  EXPECT_EQ(adc_stop() & 0xFFFF, 0);
  EXPECT_EQ(adc_get_link_state(), kAdcLinkClosed);
  EXPECT_EQ(adc_link()->started, 0);
  EXPECT_EQ(adc_link()->write, nullptr);
  // The stop command still reaches the board although the line is closed right after it; otherwise
  // the board would go on sending.
  EXPECT_TRUE(mcu().wait_for([](const sim::SensorMcu& board) { return !board.streaming(); }, 2000));
}

}  // namespace
