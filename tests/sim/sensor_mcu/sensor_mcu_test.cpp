// The simulated sensor microcontroller as the program's side of its line
// sees it: bytes in, bytes out.
#include "sim/sensor_mcu/sensor_mcu.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/devices/sim_devices.h"
#include "sim/sensor_mcu/sensor_firmware.h"

namespace {

// Sends command bytes to the simulated sensor board over its serial line and checks what comes
// back, watching the board's own state through mcu(). That board is one object shared by the
// tests, so SetUp restores its factory state and input source and empties the line, and TearDown
// stops the stream and waits for its end. Replies are gathered by receive against a deadline;
// streamed frames go on through receive_frame to be decoded and checked. The conversion of
// physical inputs to raw words is tested without the line.
constexpr int kPatientMs = 5000;

class SensorMcuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_devices_start(), 0);
    ASSERT_EQ(sim_sensor_mcu_start(), 0);
    // InjectedFaults ends with an erased chip; without this a test run after it would get no
    // answers.
    mcu().restore_factory();
    mcu().set_input_source(nullptr);
    fd_ = board_open("/dev/ttyPA2", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    tcflush(fd_, TCIFLUSH);
  }
  void TearDown() override {
    send({2});
    // Without this wait, frames still being sent could reach the line after the next test has
    // flushed it.
    mcu().wait_for([](const sim::SensorMcu& board) { return !board.streaming(); }, kPatientMs);
    board_close(fd_);
  }
  static sim::SensorMcu& mcu() { return sim::sensor_mcu(); }

  void send(std::vector<uint8_t> bytes) {
    ASSERT_EQ(board_write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Exactly count bytes, waiting as long as it takes a loaded machine.
  std::vector<uint8_t> receive(size_t count) {
    std::vector<uint8_t> out(count);
    size_t done = 0;
    // The deadline covers the whole call, however many pieces arrive. The poll below waits 100 ms
    // at a time so that the deadline is looked at again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
    while (done < count && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0) {
        const ssize_t n = read(fd_, out.data() + done, count - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
        }
      }
    }
    // After a timeout the result is shorter than asked for, which callers see from its size.
    out.resize(done);
    return out;
  }
  // What arrives within ms (used only to show that nothing does).
  size_t pending_after(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    int count = 0;
    // FIONREAD tells how many bytes are waiting without taking them off the line.
    ioctl(fd_, FIONREAD, &count);
    return static_cast<size_t>(count);
  }
  void start_stream() {
    send({1});
    // The command is only on its way when send returns, so the test waits until the board reports
    // that it streams.
    ASSERT_TRUE(
        mcu().wait_for([](const sim::SensorMcu& board) { return board.streaming(); }, kPatientMs));
  }
  adc_frame_t receive_frame() {
    const std::vector<uint8_t> bytes = receive(kAdcFrameSize);
    adc_frame_t frame{};
    // The decoder needs a full frame; after a timeout the frame stays zeroed.
    if (bytes.size() == kAdcFrameSize) {
      adc_frame_decode(bytes.data(), &frame);
    }
    return frame;
  }

  int fd_ = -1;
};

// Counts 0xFF bytes in a row and starts again at any other value: FF FF 00 FF gives 2. Eight in a
// row are the resync mark.
int longest_ff_run(const std::vector<uint8_t>& bytes) {
  int longest = 0;
  int run = 0;
  for (uint8_t byte : bytes) {
    run = byte == 0xFF ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST_F(SensorMcuTest, IsSilentUntilStarted) {
  EXPECT_EQ(pending_after(50), 0u);
  start_stream();
  EXPECT_EQ(receive(kAdcFrameSize).size(), kAdcFrameSize);
}

struct reply_case_t {
  uint8_t command;
  std::vector<uint8_t> reply;
};

TEST_F(SensorMcuTest, AnswersEachCommandWithItsReplyAndNothingMore) {
  const auto production = sim::SensorMcu::factory_production();
  const auto calibration = sim::SensorMcu::factory_calibration();
  // The version goes out low byte first, so 0x40030 is 30 00 04 00. An empty reply marks a command
  // that must stay unanswered.
  const reply_case_t cases[] = {
      {5, {0x30, 0x00, 0x04, 0x00}},
      {15, {sim::SensorMcu::kHardVersion}},
      {4, {1, 2, 3, 4, 5, 6}},
      {14, {production.begin(), production.end()}},
      {19, {calibration.begin(), calibration.end()}},
      {7, {}},
      {16, {}},
      {9, {}},
  };
  for (const reply_case_t& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    send({c.command});
    // For an empty reply this returns at once. Any byte sent in error would then show up in front
    // of the version bytes below.
    EXPECT_EQ(receive(c.reply.size()), c.reply);
    // A version request after it: only its 4 bytes follow.
    send({5});
    EXPECT_EQ(receive(4), (std::vector<uint8_t>{0x30, 0x00, 0x04, 0x00}));
  }
  EXPECT_EQ(pending_after(20), 0u);
  // 7 was followed by 16 and 9, so this also shows that neither of those replaces the ultrasound
  // command.
  EXPECT_EQ(mcu().ultrasound_command(), 7);
}

TEST_F(SensorMcuTest, KeepsTheRecordsItIsSent) {
  // The first byte is the command that stores the record. It is not part of what comes back, so
  // the comparisons start at begin() + 1.
  std::vector<uint8_t> production = {13};
  for (size_t i = 0; i < kPicProductionSize; ++i) {
    production.push_back(static_cast<uint8_t>(i + 1));
  }
  std::vector<uint8_t> calibration = {18};
  for (size_t i = 0; i < kPicCalibrationSize; ++i) {
    calibration.push_back(static_cast<uint8_t>(0xC0 + i));
  }
  send(production);
  send(calibration);
  send({14});
  EXPECT_EQ(receive(kPicProductionSize),
            std::vector<uint8_t>(production.begin() + 1, production.end()));
  send({19});
  EXPECT_EQ(receive(kPicCalibrationSize),
            std::vector<uint8_t>(calibration.begin() + 1, calibration.end()));
}

TEST_F(SensorMcuTest, StreamsWholeFramesWithRisingSequenceAndTheirChecksum) {
  start_stream();
  adc_frame_t previous = receive_frame();
  int echoes = 0;
  for (int i = 0; i < 200; ++i) {
    const std::vector<uint8_t> bytes = receive(kAdcFrameSize);
    ASSERT_EQ(bytes.size(), kAdcFrameSize);
    // Eight 0xFF bytes mark a resync, so no frame may contain that run.
    EXPECT_LT(longest_ff_run(bytes), 8);
    // A frame ending in 0xFF would join a resync run after it, and the receiver would find the
    // boundary too early.
    EXPECT_NE(bytes.back(), 0xFF);
    adc_frame_t frame{};
    adc_frame_decode(bytes.data(), &frame);
    EXPECT_EQ(frame.count, kAdcFrameCount);
    // The cast lets the sequence wrap, so 65535 is followed by 0.
    EXPECT_EQ(frame.sequence, static_cast<uint16_t>(previous.sequence + 1));
    EXPECT_TRUE(adc_frame_check(frame, nullptr)) << "frame " << frame.sequence;
    echoes += (frame.ultrasound & kAdcEchoFlag) != 0 ? 1 : 0;
    previous = frame;
  }
  // One frame in eight carries an echo, so 200 frames in a row hold 25 wherever the count starts.
  EXPECT_EQ(echoes, 25);  // 25 Hz of 200
}

TEST_F(SensorMcuTest, AtRestTheFrameIsLevelStillAndSeesTheGround) {
  start_stream();
  const adc_frame_t frame = receive_frame();
  // 2048 stands for no acceleration, and one count is one mg.
  EXPECT_EQ(frame.accs[0], 2048);
  EXPECT_EQ(frame.accs[1], 2048);
  EXPECT_EQ(frame.accs[2], 3048);  // gravity: -1000 mg on z, which points down
  for (uint16_t gyro : frame.gyros) {
    EXPECT_EQ(gyro, 1662);
  }
  EXPECT_EQ(frame.ultrasound & kAdcEchoMask, 551);  // 150 mm
}

TEST_F(SensorMcuTest, TakesTheAirframesState) {
  mcu().set_input_source([] {
    sim::SensorInputs in = sim::kSensorInputsAtRest;
    in.rates_rad_s[2] = 0.1;
    in.ground_mm = 272.0;
    return in;
  });
  start_stream();
  receive_frame();  // may have been built before the source was in place
  const adc_frame_t frame = receive_frame();
  // 1662 is the reading without rotation; 0.1 rad/s on z lowers it by 28.
  EXPECT_EQ(frame.gyros[2], 1634);
  EXPECT_EQ(frame.ultrasound & kAdcEchoMask, 1000);
  EXPECT_TRUE(adc_frame_check(frame, nullptr));
}

struct raw_case_t {
  const char* name;
  sim::SensorInputs in;
  sim::SensorRaw raw;
};

TEST(SensorRawWordsTest, ConvertsToTheBoardsRawUnits) {
  // Forces on y and z are subtracted: 200 gives 2048 - 200 = 1848 and -900 gives 2948. At the
  // limits, 2048 + 5000 is held at 4095 and 2048 - 5000 at 0, while the distance stops at 0x7FFF.
  // The last two gyro words move by 65 counts where the first two move by 15.
  const raw_case_t cases[] = {
      {"at rest",
       sim::kSensorInputsAtRest,
       {{2048, 2048, 3048}, {1662, 1662, 1662, 1662, 1662}, 551}},
      {"forces",
       {{100, 200, -900}, {0, 0, 0}, 0},
       {{2148, 1848, 2948}, {1662, 1662, 1662, 1662, 1662}, 0}},
      {"rates",
       {{0, 0, 0}, {0.1, 0.1, 0.1}, 0},
       {{2048, 2048, 2048}, {1677, 1647, 1634, 1727, 1597}, 0}},
      {"limits",
       {{5000, 5000, 0}, {0, 0, 0}, 1e9},
       {{4095, 0, 2048}, {1662, 1662, 1662, 1662, 1662}, 0x7FFF}},
  };
  for (const raw_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::SensorRaw raw = sim::sensor_raw_words(c.in);
    EXPECT_EQ(0, std::memcmp(raw.accs, c.raw.accs, sizeof raw.accs));
    EXPECT_EQ(0, std::memcmp(raw.gyros, c.raw.gyros, sizeof raw.gyros));
    EXPECT_EQ(raw.echo, c.raw.echo);
  }
}

TEST_F(SensorMcuTest, StopEndsTheStream) {
  start_stream();
  receive_frame();
  send({2});
  ASSERT_TRUE(
      mcu().wait_for([](const sim::SensorMcu& board) { return !board.streaming(); }, kPatientMs));
  // The flush comes after the stream has ended; done earlier, a last frame could still arrive and
  // be counted.
  tcflush(fd_, TCIFLUSH);
  EXPECT_EQ(pending_after(30), 0u);
}

TEST_F(SensorMcuTest, ResyncSendsEightFFAndResumesOnAFrameBoundary) {
  start_stream();
  receive_frame();
  send({3});
  // Whole frames may come first; then the run, then a whole frame.
  std::vector<uint8_t> seen;
  int run = 0;
  // Reading one byte at a time stops right behind the eighth 0xFF, so the next read starts on the
  // new frame.
  while (run < 8) {
    const std::vector<uint8_t> byte = receive(1);
    ASSERT_EQ(byte.size(), 1u);
    seen.push_back(byte[0]);
    run = byte[0] == 0xFF ? run + 1 : 0;
  }
  // What came before the run must be whole frames: two frames, for example, leave twice
  // kAdcFrameSize after the 8 are taken off.
  EXPECT_EQ((seen.size() - 8) % kAdcFrameSize, 0u);
  const std::vector<uint8_t> next = receive(kAdcFrameSize);
  ASSERT_EQ(next.size(), kAdcFrameSize);
  EXPECT_NE(next[0], 0xFF);
  adc_frame_t frame{};
  adc_frame_decode(next.data(), &frame);
  EXPECT_TRUE(adc_frame_check(frame, nullptr));
}

TEST_F(SensorMcuTest, InjectedFaults) {
  start_stream();
  receive_frame();
  mcu().corrupt_frames(1);
  int failed = 0;
  // Frames sent before the fault was set may still be waiting, so the bad one is looked for among
  // 20 and must occur once.
  for (int i = 0; i < 20; ++i) {
    failed += adc_frame_check(receive_frame(), nullptr) ? 0 : 1;
  }
  EXPECT_EQ(failed, 1);

  mcu().set_silent(true);
  // The board is silenced before the flush, so no new frame can refill the line.
  tcflush(fd_, TCIFLUSH);
  send({5});
  EXPECT_EQ(pending_after(50), 0u);
  mcu().set_silent(false);

  mcu().flash_firmware(0x4002C);
  tcflush(fd_, TCIFLUSH);
  send({5});
  // Four version bytes right after the flush also show that flashing has ended the stream started
  // above.
  EXPECT_EQ(receive(4), (std::vector<uint8_t>{0x2C, 0x00, 0x04, 0x00}));
  mcu().flash_firmware(0);  // an erased chip runs nothing
  send({5});
  EXPECT_EQ(pending_after(50), 0u);
}

TEST_F(SensorMcuTest, ShipsTheFilesOfTheFirmwareItRuns) {
  FILE* file = std::fopen(board_path(sim::kSensorFirmwareVersionPath).c_str(), "r");
  ASSERT_NE(file, nullptr);
  unsigned version = 0;
  EXPECT_EQ(std::fscanf(file, "%x", &version), 1);
  std::fclose(file);
  EXPECT_EQ(version, mcu().running_version());

  const std::string hex = sim::sensor_firmware_hex(version);
  auto image = std::make_unique<icsp_image_t>();
  icsp_image_clear(image.get());
  ASSERT_EQ(icsp_image_parse(hex.c_str(), image.get(), nullptr), 0);
  // The version is read back from the parsed program words, so the hex text is checked to carry it
  // as well as the version file.
  EXPECT_EQ(sim::sensor_firmware_version(image->program, kIcspProgramWords), version);
  const std::vector<uint32_t> program = mcu().icsp().program();
  for (size_t i = 0; i < kIcspProgramWords; ++i) {
    // Program words have 24 bits, so the upper byte of the image's 32-bit words is left out of the
    // comparison.
    ASSERT_EQ(program[i], image->program[i] & 0xFFFFFF) << "word " << i;
  }
}

}  // namespace
