/*
 * Drives the acquisition state handlers by direct calls, with a socket pair in place of the sensor
 * board's serial line. A test writes frames or sets up the link, calls one handler, then checks
 * the next state it returns, the bytes the board end received, the printed trace and the counts
 * kept by the probe links. The fixture saves the global link, points it at the socket and puts it
 * back afterwards. Configuration values are not covered by that, so the tests that change them
 * restore the defaults themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flight/acquisition/acquisition.h"
#include "flight/main/battery/battery.h"
#include "flight/navdata/navdata.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/acquisition/acq_test_frames.h"
#include "tests/flight/acquisition/acq_test_links.h"
#include "tests/flight/main/emergency/log_probe.h"

namespace {

using acq_test::frame_at_rest;
using acq_test::probe;
using acq_test::wire;

// Length is the room in the buffer on entry and the bytes read on return. A short read still
// counts as success, while end of stream and errors both give length 0 and kVpComError.
int line_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length) {
  const ssize_t n = read(socket->fd, buffer, static_cast<size_t>(*length));
  if (n <= 0) {
    *length = 0;
    return kVpComError;
  }
  *length = static_cast<int32_t>(n);
  return kVpComOk;
}

// A partial write counts as a failure, and the length is left as the caller set it.
int line_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length) {
  const ssize_t n = write(socket->fd, buffer, static_cast<size_t>(*length));
  return n == *length ? kVpComOk : kVpComError;
}

int line_write_fails(vp_com_socket_t* /*socket*/, const uint8_t* /*buffer*/, int32_t* length) {
  *length = 0;
  return kVpComError;
}

// The sensor link open on one end of a socket pair; the test is the board
// on the other end.
class SensorLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Only the board's end is non-blocking: board_received reads until nothing is left and would
    // otherwise hang there.
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    adc_link_t* link = adc_link();
    // Copied before the first change, since TearDown writes this copy back over the global link.
    saved_ = *link;
    link->socket.fd = fds_[0];
    link->read = line_read;
    link->write = line_write;
    link->state = kAdcLinkAcquiring;
    link->started = 1;
    link->version = kPicVersionFrames;
    link->hard_version = 0;
    acq_test::install_probe_links();
    // The probe is a static object that is reset in place, so this pointer stays good for the
    // whole test. Nothing here goes through bind_estimation.
    context_.est_fsm = &probe().estimation;
    navdata_init();
    kelvane_state_record.kelvane_state = STATE_ACQ_ON;
  }
  void TearDown() override {
    *adc_link() = saved_;
    acquisition_set_links(nullptr);
    close(fds_[0]);
    close(fds_[1]);
    kelvane_state_record.kelvane_state = 0;
  }

  // A failed assertion ends only this helper, not the test that called it.
  void board_sends(const adc_frame_t& frame) {
    const auto bytes = wire(frame);
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::vector<uint8_t> board_received() {
    std::vector<uint8_t> bytes;
    uint8_t byte = 0;
    while (read(fds_[1], &byte, 1) == 1) {
      bytes.push_back(byte);
    }
    return bytes;
  }

  // The frame state's result and what it printed.
  int32_t frame_state(std::string* out) {
    testing::internal::CaptureStdout();
    const int32_t next = acq_state_frame(&context_);
    *out = testing::internal::GetCapturedStdout();
    return next;
  }

  // Feeds frames until the expected sequence follows the board's.
  void sync_on(uint16_t sequence) {
    // The accepted frame also steps estimation once, which is why tests that begin here expect a
    // count of 1 when their own frame is refused.
    board_sends(frame_at_rest(sequence));
    std::string out;
    ASSERT_EQ(frame_state(&out), kAcqStateFrame);
  }

  int fds_[2] = {-1, -1};
  adc_link_t saved_{};
  acq_context_t context_{};
};

TEST_F(SensorLine, AValidFrameStepsEstimationAndStaysInTheFrameState) {
  vbat_publish_raw(391);
  board_sends(frame_at_rest(5));
  std::string out;
  EXPECT_EQ(frame_state(&out), kAcqStateFrame);
  EXPECT_EQ(out, "");
  EXPECT_EQ(probe().estimation_steps, 1);
  EXPECT_EQ(context_.frame.sequence, 5);
  EXPECT_EQ(context_.battery_raw, 391);
}

TEST_F(SensorLine, AChangedByteIsTracedAndSendsTheMachineToResync) {
  sync_on(0x20);
  adc_frame_t frame = frame_at_rest(0x21);
  // Kept from before the gyro change: the trace shows the sum computed over the received frame
  // first, then the checksum the frame carried. Sequence numbers are printed in hex, so 0x21
  // appears as 21.
  const uint16_t checksum = frame.checksum;
  frame.gyros[1] ^= 0x0100;
  vbat_publish_raw(400);
  board_sends(frame);
  std::string out;
  EXPECT_EQ(frame_state(&out), kAcqStateResync);
  EXPECT_EQ(probe().estimation_steps, 1);
  char expected[128];
  snprintf(expected, sizeof expected, "[ADC] frame 21 crc 0x%08X (wait frame 21 crc 0x%08X)\n",
           adc_frame_sum(frame), checksum);
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  // The battery value is taken over even though the frame was refused; after a failed read it is
  // not.
  EXPECT_EQ(context_.battery_raw, 400);
}

TEST_F(SensorLine, AFailedReadKeepsTheFrameAndTheExpectedSequence) {
  sync_on(0x30);
  vbat_publish_raw(123);
  std::string out;
  EXPECT_EQ(frame_state(&out), kAcqStateResync);
  EXPECT_EQ(probe().estimation_steps, 1);
  // Nothing was sent, so the computed sum is traced as zero. The awaited number is still 30,
  // whereas a frame that arrives damaged after 0x20 is traced with 21: only a completed read moves
  // it on.
  EXPECT_NE(out.find("[ADC] frame 30 crc 0x00000000 (wait frame 30 crc "), std::string::npos)
      << out;
  EXPECT_EQ(context_.frame.sequence, 0x30);
  EXPECT_NE(context_.battery_raw, 123);
  // The link's time-out stops the motors for the rest of the run.
  EXPECT_EQ(kelvane_state_test(STATE_ACQ_ON), 0);
  EXPECT_EQ(kelvane_state_test(STATE_ADC_TIMEOUT), 1);
}

TEST_F(SensorLine, IdleEstimationSendsTheMachineToResync) {
  // State 0 runs estimation_idle, which returns 0. The frame itself is valid, so the resync comes
  // from estimation alone.
  probe().estimation.state = 0;
  vbat_publish_raw(77);
  board_sends(frame_at_rest(3));
  std::string out;
  EXPECT_EQ(frame_state(&out), kAcqStateResync);
  EXPECT_NE(out.find("[ADC] frame "), std::string::npos);
  EXPECT_EQ(context_.battery_raw, 77);
}

TEST_F(SensorLine, JumpingSequencesDoNotResyncAndTheExpectedValueFollows) {
  // Covers a gap, the wrap from 0xFFFF to 0 and another gap. The last value is 40, so the next
  // expected one is 41, printed in hex as 29.
  for (uint16_t sequence : {1, 2, 10, 11, 0xFFFF, 0, 40}) {
    SCOPED_TRACE(sequence);
    board_sends(frame_at_rest(sequence));
    std::string out;
    EXPECT_EQ(frame_state(&out), kAcqStateFrame);
    EXPECT_EQ(out, "");
  }
  // The trace shows the value after the last frame, plus one.
  adc_frame_t bad = frame_at_rest(41);
  bad.checksum ^= 1;
  board_sends(bad);
  std::string out;
  frame_state(&out);
  EXPECT_NE(out.find("[ADC] frame 29 crc"), std::string::npos) << out;
}

TEST_F(SensorLine, AnAllZeroFrameNeverReachesEstimation) {
  board_sends(adc_frame_t{});
  std::string out;
  EXPECT_EQ(frame_state(&out), kAcqStateResync);
  EXPECT_EQ(probe().estimation_steps, 0);
}

struct board_init_case_t {
  uint32_t board_version;
  int32_t configured_version;
  int32_t ultrasound_freq;
  std::vector<uint8_t> sent;
};

TEST_F(SensorLine, BoardStartSendsOnlyAnUltrasoundRateCommand) {
  // Only rates 7 and 8 are sent, ahead of the closing 1, and only from board version 0x4000A on.
  // As for the cut values, 263 is 0x107 with low byte 7, and -248 has low byte 8.
  const board_init_case_t cases[] = {
      {0x4002B, 0x4002B, 8, {8, 1}},
      {0x4002B, 0x4002B, 7, {7, 1}},
      {0x4002B, 0x4002B, 6, {1}},
      {0x4002B, 0x4002B, 1, {1}},
      // Values that would pass as 7 or 8 once cut to a byte.
      {0x4002B, 0x4002B, 263, {1}},
      {0x4002B, 0x4002B, -248, {1}},
      {0x40009, 0x40009, 8, {1}},
      {0x4000A, 0x4000A, 8, {8, 1}},
  };
  for (const board_init_case_t& c : cases) {
    SCOPED_TRACE(c.ultrasound_freq);
    // The previous row left the link acquiring, so it is opened again for each one.
    adc_link()->state = kAdcLinkOpen;
    adc_link()->version = c.board_version;
    config_set_pic_version(c.configured_version);
    config_set_ultrasound_freq(c.ultrasound_freq);
    probe().start_infos.clear();
    EXPECT_EQ(acq_state_board_init(nullptr), kAcqStateFrame);
    EXPECT_EQ(board_received(), c.sent);
    EXPECT_EQ(adc_get_link_state(), kAdcLinkAcquiring);
    EXPECT_EQ(probe().start_infos, std::vector<int32_t>{1});
  }
  config_set_ultrasound_freq(kConfigRecordDefaults.ultrasound_freq);
  config_set_pic_version(kConfigRecordDefaults.pic_version);
}

TEST_F(SensorLine, BoardStartKeepsTheBoardVersionWithItsHardwareVersion) {
  log_probe::Scope log;
  adc_link()->state = kAdcLinkOpen;
  adc_link()->version = 0x0104002B;
  adc_link()->hard_version = 0xE0;
  config_set_pic_version(0x40030);
  kelvane_state_set(STATE_SENSOR_READY, 0);
  EXPECT_EQ(acq_state_board_init(nullptr), kAcqStateFrame);
  // The top byte goes, the hardware version comes in from bit 18.
  EXPECT_EQ(config_get_pic_version(), 0x384002B);
  EXPECT_EQ(kelvane_state_test(STATE_SENSOR_READY), 1);
  const std::vector<std::string> lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HARD VERSION e0"), lines.end());
  // A stored value equal to the board's version is left alone.
  adc_link()->version = 0x40030;
  config_set_pic_version(0x40030);
  acq_state_board_init(nullptr);
  EXPECT_EQ(config_get_pic_version(), 0x40030);
  config_set_pic_version(kConfigRecordDefaults.pic_version);
}

TEST_F(SensorLine, AFailedStartLeavesTheMachineIdle) {
  adc_link()->state = kAdcLinkOpen;
  adc_link()->write = line_write_fails;
  EXPECT_EQ(acq_state_board_init(nullptr), kAcqStateIdle);
  // The start info is reported even though the command could not be written.
  EXPECT_EQ(probe().start_infos, std::vector<int32_t>{1});
}

TEST_F(SensorLine, ResyncOfAStoppedStreamRestartsIt) {
  // With the stream marked as stopped, resync sends the start command and goes straight back to
  // the frame state.
  adc_link()->started = 0;
  EXPECT_EQ(acq_state_resync(nullptr), kAcqStateFrame);
  EXPECT_EQ(board_received(), std::vector<uint8_t>{kAdcCmdStart});
}

TEST_F(SensorLine, TheTestFrameCommandIsRefusedByTheLink) {
  log_probe::Scope log;
  // The refusal is only logged: no byte reaches the board and the machine carries on with frames.
  EXPECT_EQ(acq_state_test_frame(nullptr), kAcqStateFrame);
  EXPECT_TRUE(board_received().empty());
  const std::vector<std::string> expected = {"Adc test frame",
                                             "adc_send_command adc_cmd 4 unknown"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(AcquisitionMachine, StartsInItsStartStateAndGoesOnToTheBoard) {
  // Holds only while nothing earlier in the process has moved the global machine; the tests above
  // call handlers without touching its state.
  EXPECT_EQ(acq_fsm.state, kAcqStateStart);
  EXPECT_EQ(acq_state_start(nullptr), kAcqStateBoardInit);
  EXPECT_EQ(acq_state_idle(nullptr), kAcqStateIdle);
}

}  // namespace
