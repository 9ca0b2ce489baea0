// The run-time protocol: frame encoding, the LED command, the speed request
// of every 25th frame and its answer, against a peer on the line that
// records every byte, echoes it and answers speed requests.
#include "flight/motors/motors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"
#include "flight/navdata/navdata.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/serial/pty_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row follows a set of commands through both stages: the field made from each command, then
// the packed frame.
struct FrameCase {
  std::array<int32_t, 4> commands;
  std::array<uint32_t, 4> fields;
  Bytes frame;
};

class MotorsFrameTest : public ::testing::TestWithParam<FrameCase> {};

// A frame is 40 bits: the lead bits 001, four fields of nine bits with the high bit first, and a
// final 0. Checking the fields separately shows which stage broke when a frame is wrong.
TEST_P(MotorsFrameTest, PacksFourNineBitFieldsBehindTheLeadBits) {
  const FrameCase& c = GetParam();
  std::array<uint32_t, 4> fields{};
  for (size_t i = 0; i < 4; ++i) {
    fields[i] = motors_pwm_field(c.commands[i]);
  }
  EXPECT_EQ(fields, c.fields);
  Bytes frame(kMotorsPwmFrameSize);
  motors_encode_pwm(fields.data(), frame.data());
  EXPECT_EQ(frame, c.frame);
}

// A field is twice the command, held within 0 to 511: 255 gives 510, 300 gives 511 and -3 gives 0.
// In the second row 001 000000000 111111110 111111111 000000000 0 regroups into 20 0F F7 FC 00.
// The INT32_MAX row fails if the doubling overflows before the limit is applied.
INSTANTIATE_TEST_SUITE_P(
    Commands, MotorsFrameTest,
    ::testing::Values(
        FrameCase{{255, 255, 255, 255}, {510, 510, 510, 510}, {0x3F, 0xEF, 0xF7, 0xFB, 0xFC}},
        FrameCase{{0, 255, 511, -3}, {0, 510, 511, 0}, {0x20, 0x0F, 0xF7, 0xFC, 0x00}},
        FrameCase{{300, 300, 300, 300}, {511, 511, 511, 511}, {0x3F, 0xFF, 0xFF, 0xFF, 0xFE}},
        FrameCase{{0, 0, 0, 0}, {0, 0, 0, 0}, {0x20, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{{INT32_MAX, INT32_MIN, 1, 0}, {511, 0, 2, 0}, {0x3F, 0xF0, 0x00, 0x08, 0x00}}));

// The first byte is 011 followed by the mask's upper five bits, and the second has the lower three
// bits at its top. 0xA5 splits into 10100 and 101, giving 0x74 and 0xA0. Bits above the eighth are
// dropped, so 0x1FF encodes like 0xFF.
TEST(MotorsLedCommandTest, CarriesTheMaskInFiveAndThreeBits) {
  struct {
    uint32_t mask;
    Bytes command;
  } cases[] = {
      {0xFF, {0x7F, 0xE0}}, {0x00, {0x60, 0x00}}, {0xA5, {0x74, 0xA0}}, {0x1FF, {0x7F, 0xE0}}};
  for (const auto& c : cases) {
    Bytes command(kMotorsLedCommandSize);
    motors_encode_leds(c.mask, command.data());
    EXPECT_EQ(command, c.command) << "mask " << c.mask;
  }
}

// The rows fit (quotient - 1200) / 12 rounded down and limited to 255: 4240 gives 3040 / 12 = 253.
// The subtraction is unsigned, so a quotient under 1200 wraps to a huge number and ends at 255,
// not at 0.
TEST(MotorsSpeedTest, PeriodGivesSpeedLimitedTo255) {
  struct {
    uint16_t period;
    uint32_t speed;
  } cases[] = {
      {48057, 0},    // quotient 1200
      {48059, 255},  // quotient 1199 wraps below the offset
      {13519, 255},  // quotient 4265: 255.4
      {13600, 253},  // quotient 4240
      {24000, 100},  // quotient 2402
      {65535, 255},  // quotient 879 wraps
      {1, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(motors_speed_from_period(c.period), c.speed) << "period " << c.period;
  }
}

// The other end of "/dev/ttyPA1": records every byte, echoes it unless told
// not to, and answers each speed request with the period of that motor.
class RecordingPeer {
 public:
  // The line is opened and running_ set before the thread starts; otherwise run could read a
  // closed line or leave its loop at once.
  void start() {
    ASSERT_EQ(line_.open(kMotorsDevice), 0);
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  // The thread is joined before the line is closed, because run may still be reading or writing
  // it. The joinable check covers a start that failed before making the thread.
  void stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    line_.close();
  }

  // Swapping empties the record under the lock, so the next take or wait_for counts from zero.
  Bytes take() {
    std::lock_guard lock(mutex_);
    Bytes bytes;
    bytes.swap(received_);
    return bytes;
  }

  // Waits until `count` bytes in all have arrived since the last take.
  bool wait_for(size_t count) {
    // Polls about once a millisecond, for at least five seconds in all. The lock is released
    // before each sleep so that run can append.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (received_.size() >= count) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void set_period(int motor, uint16_t period) { periods_[static_cast<size_t>(motor)] = period; }
  void set_echo(bool echo) { echo_ = echo; }
  void set_answer(bool answer) { answer_ = answer; }

 private:
  void run() {
    uint8_t bytes[256];
    while (running_) {
      const ssize_t count = line_.read(bytes, sizeof bytes, 20);
      if (count <= 0) {
        continue;
      }
      // Echoes for the whole chunk go out before any answer, since the driver reads back its own
      // bytes first and the answer after them.
      Bytes out;
      for (ssize_t i = 0; i < count; ++i) {
        if (echo_) {
          out.push_back(bytes[i]);
        }
      }
      for (ssize_t i = 0; i < count; ++i) {
        // Matches by value alone, wherever the byte stands, so a frame or LED command with a byte
        // from 0x89 to 0x8C would be answered too. The offset from 0x89 is the motor's index, 0 to
        // 3.
        if (answer_ && bytes[i] >= 0x89 && bytes[i] <= 0x8C) {
          const uint16_t p = periods_[bytes[i] - 0x89];
          // The period goes out low byte first: 24000 is 0x5DC0 and is sent as C0 5D.
          out.push_back(static_cast<uint8_t>(p & 0xFF));
          out.push_back(static_cast<uint8_t>(p >> 8));
        }
      }
      // The reply is written before the bytes are recorded, so once wait_for sees them, their echo
      // and answers have already been handed to the line.
      line_.write(out.data(), out.size());
      std::lock_guard lock(mutex_);
      received_.insert(received_.end(), bytes, bytes + count);
    }
  }

  sim::PtyLine line_;
  std::thread thread_;
  // The settings are atomic because the test thread changes them while run reads them.
  std::atomic<bool> running_{false};
  std::atomic<bool> echo_{true};
  std::atomic<bool> answer_{true};
  std::array<std::atomic<uint16_t>, 4> periods_{};
  std::mutex mutex_;
  Bytes received_;
};

// Reads four bytes of option 9 from a freshly built packet. The member pointer picks which of the
// layout's offsets to use. A missing option yields four zeros.
std::array<uint8_t, 4> navdata_bytes(uint16_t navdata_option9_layout_t::*field) {
  const int32_t length = navdata_build_packet(kNavdataModeFull);
  const uint8_t* packet = navdata_packet();
  const uint8_t* option = navdata_find_option(packet + kNavdataHeaderSize,
                                              static_cast<size_t>(length) - kNavdataHeaderSize, 9);
  std::array<uint8_t, 4> bytes{};
  if (option != nullptr) {
    std::memcpy(bytes.data(), option + kNavdataOption9Layout.*field, bytes.size());
  }
  return bytes;
}

class MotorsLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    navdata_init();
  }

  // The peer opens its end first, as motors_open_serial needs the device to exist. The
  // controllers' start sequence is skipped by setting ready by hand, and the counters are cleared
  // so that the 25th frame of a test is the first to ask for a speed.
  void SetUp() override {
    peer_.start();
    ASSERT_EQ(motors_open_serial(), 0);
    motors_driver.ready = 1;
    motors_driver.timeouts = {2000, 2000, 2000};
    motors_driver.speed_counter = 0;
    motors_driver.speed_motor = 0;
    motors_driver.led_pending = 0;
    for (uint32_t& speed : motors_driver.speeds) {
      // A known starting value, by which the failure tests recognise a speed that was not updated.
      speed = kMotorsSpeedAtLoad;
    }
  }

  // Sending is disabled and the driver's end closed before the peer goes away, the reverse of
  // SetUp.
  void TearDown() override {
    motors_driver.ready = 0;
    motors_close_serial();
    peer_.stop();
  }

  // Sends one frame and returns the bytes that reached the peer.
  Bytes send(std::array<int32_t, 4> commands, int* result = nullptr, size_t expected = 5) {
    // The caller must state how many bytes to expect: 5 for a bare frame, 2 more for an LED
    // command and 1 more for a speed request. Too small a number could leave late bytes for the
    // next take.
    const int r = motors_send_pwm(commands.data());
    if (result != nullptr) {
      *result = r;
    }
    EXPECT_TRUE(peer_.wait_for(expected));
    return peer_.take();
  }

  RecordingPeer peer_;
};

// Navdata shows each field halved: 0, 510, 511 and 0 become 0, 255, 255 and 0. Command 511
// therefore reads as 255, the same as command 255.
TEST_F(MotorsLineTest, SendsTheFrameAndShowsHalfFieldsInNavdata) {
  int result = -1;
  EXPECT_EQ(send({0, 255, 511, -3}, &result), (Bytes{0x20, 0x0F, 0xF7, 0xFC, 0x00}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(navdata_bytes(&navdata_option9_layout_t::motor_pwm),
            (std::array<uint8_t, 4>{0, 255, 255, 0}));
  EXPECT_EQ(send({255, 255, 255, 255}), (Bytes{0x3F, 0xEF, 0xF7, 0xFB, 0xFC}));
}

TEST_F(MotorsLineTest, PendingLedCommandRidesInExactlyOneFrame) {
  motors_set_leds(0xFF);
  EXPECT_EQ(send({0, 0, 0, 0}, nullptr, 7), (Bytes{0x20, 0, 0, 0, 0, 0x7F, 0xE0}));
  EXPECT_EQ(send({0, 0, 0, 0}), (Bytes{0x20, 0, 0, 0, 0}));
}

// The mutex is held by the sending thread itself, so a send that waited for it would hang here.
// The frame has to go out without the LED bytes, and the command stays pending for the next one.
TEST_F(MotorsLineTest, LedCommandWaitsWhileTheLedThreadHoldsItsMutex) {
  motors_set_leds(0x55);
  ASSERT_EQ(sup_mutex_lock(&motors_driver.led_mutex), 0);
  EXPECT_EQ(send({0, 0, 0, 0}), (Bytes{0x20, 0, 0, 0, 0}));
  sup_mutex_unlock(&motors_driver.led_mutex);
  EXPECT_EQ(send({0, 0, 0, 0}, nullptr, 7), (Bytes{0x20, 0, 0, 0, 0, 0x6A, 0xA0}));
}

// The 125 frames give five requests, at frames 25, 50, 75, 100 and 125, so the fifth shows the
// turn coming back to the first motor.
TEST_F(MotorsLineTest, Every25thFrameAsksTheNextMotorForItsSpeed) {
  const uint16_t periods[4] = {24000, 13600, 48057, 48059};  // 100, 253, 0, 255
  for (int k = 0; k < 4; ++k) {
    peer_.set_period(k, periods[k]);
  }
  std::vector<uint8_t> requests;
  for (int frame = 1; frame <= 125; ++frame) {
    const bool asks = frame % 25 == 0;
    int result = -1;
    // A request adds one byte to the frame; its answer travels the other way and is not counted.
    const Bytes bytes = send({10, 20, 30, 40}, &result, asks ? 6 : 5);
    ASSERT_EQ(result, 0) << "frame " << frame;
    ASSERT_EQ(bytes.size(), asks ? 6u : 5u) << "frame " << frame;
    if (asks) {
      requests.push_back(bytes[5]);
    }
  }
  EXPECT_EQ(requests, (std::vector<uint8_t>{0x89, 0x8A, 0x8B, 0x8C, 0x89}));
  EXPECT_EQ(motors_driver.speeds[0], 100u);
  EXPECT_EQ(motors_driver.speeds[1], 253u);
  EXPECT_EQ(motors_driver.speeds[2], 0u);
  EXPECT_EQ(motors_driver.speeds[3], 255u);
  EXPECT_EQ(navdata_bytes(&navdata_option9_layout_t::motor_speeds),
            (std::array<uint8_t, 4>{100, 253, 0, 255}));
}

TEST_F(MotorsLineTest, SpeedRequestFollowsAPendingLedCommand) {
  // One short of the period, so the very next frame carries the request and 24 frames need not be
  // sent first.
  motors_driver.speed_counter = kMotorsSpeedRequestPeriod - 1;
  peer_.set_period(0, 24000);
  motors_set_leds(0xFF);
  EXPECT_EQ(send({0, 0, 0, 0}, nullptr, 8), (Bytes{0x20, 0, 0, 0, 0, 0x7F, 0xE0, 0x89}));
  EXPECT_EQ(motors_driver.speeds[0], 100u);
}

// A zero period cannot be divided by, so the answer is dropped without counting as an error, and
// the turn still passes on.
TEST_F(MotorsLineTest, ZeroPeriodLeavesTheSpeedUnchanged) {
  motors_driver.speed_counter = kMotorsSpeedRequestPeriod - 1;
  peer_.set_period(0, 0);
  int result = -1;
  send({0, 0, 0, 0}, &result, 6);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(motors_driver.speeds[0], kMotorsSpeedAtLoad);
  EXPECT_EQ(motors_driver.speed_motor, 1);
}

// The echo comes back but the two answer bytes do not. The turn and the counter move on despite
// the failure, so one silent motor does not keep the others from being asked.
TEST_F(MotorsLineTest, MissingSpeedAnswerFailsAndTheNextMotorIsAskedNext) {
  motors_driver.timeouts.speed_ms = 50;
  motors_driver.speed_counter = kMotorsSpeedRequestPeriod - 1;
  peer_.set_answer(false);
  int result = 0;
  send({0, 0, 0, 0}, &result, 6);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(motors_driver.speeds[0], kMotorsSpeedAtLoad);
  EXPECT_EQ(motors_driver.speed_motor, 1);
  EXPECT_EQ(motors_driver.speed_counter, 0u);
}

TEST_F(MotorsLineTest, LostEchoOfASpeedRequestFailsCleanly) {
  motors_driver.timeouts.speed_ms = 50;
  motors_driver.speed_counter = kMotorsSpeedRequestPeriod - 1;
  peer_.set_echo(false);
  peer_.set_period(0, 24000);
  int result = 0;
  send({0, 0, 0, 0}, &result, 6);
  // The answer was taken for the echo; no answer is left for the read.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(motors_driver.speeds[0], kMotorsSpeedAtLoad);
}

// The first frame leaves nonzero motor values in navdata, so the zeros read at the end prove that
// the refused send cleared them. An LED command given while the line is not ready is dropped
// rather than kept for later.
TEST_F(MotorsLineTest, NothingIsSentBeforeTheLineIsReady) {
  send({100, 100, 100, 100});
  motors_driver.ready = 0;
  motors_set_leds(0xFF);
  EXPECT_EQ(motors_send_pwm(std::array<int32_t, 4>{100, 100, 100, 100}.data()), -1);
  EXPECT_EQ(motors_send_start(), 0);
  // Gives a byte sent by mistake time to reach the peer before the record is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(peer_.take().empty());
  EXPECT_EQ(navdata_bytes(&navdata_option9_layout_t::motor_pwm), (std::array<uint8_t, 4>{}));
  EXPECT_EQ(motors_driver.led_pending, 0);
}

TEST_F(MotorsLineTest, StartCommandIsSixA0WithItsEchoRead) {
  EXPECT_EQ(motors_send_start(), 0);
  ASSERT_TRUE(peer_.wait_for(6));
  EXPECT_EQ(peer_.take(), Bytes(6, 0xA0));
}

// The count goes in as the number of bytes to send and comes back as the number echoed, so it has
// to be set again before each call. None of the three bytes is a speed request, so the peer adds
// nothing of its own.
TEST_F(MotorsLineTest, TransferReportsAnIncompleteEcho) {
  const uint8_t request[3] = {0xE0, 0x61, 0x71};
  int32_t count = 3;
  const uint32_t wait = 100;
  EXPECT_EQ(motors_transfer(&motors_driver.socket, request, &count, &wait), 0);
  EXPECT_EQ(count, 3);
  peer_.set_echo(false);
  count = 3;
  EXPECT_EQ(motors_transfer(&motors_driver.socket, request, &count, &wait), -1);
  EXPECT_EQ(count, 0);
}

// With the echo off, the four requests bring back eight answer bytes. The transfer takes four of
// them as its echo, which leaves four for a read of two. The 0xEE guard shows that the read stops
// at the count asked for.
TEST_F(MotorsLineTest, ReadsNoMoreThanAskedWhateverTheLineHolds) {
  const uint8_t garbage[4] = {0x89, 0x8A, 0x8B, 0x8C};  // four answers of two bytes
  for (int k = 0; k < 4; ++k) {
    peer_.set_period(k, 0x4242);
  }
  peer_.set_echo(false);
  int32_t count = 4;
  const uint32_t wait = 500;
  ASSERT_EQ(motors_transfer(&motors_driver.socket, garbage, &count, &wait), 0);
  uint8_t answer[3] = {0, 0, 0xEE};
  int32_t wanted = 2;
  EXPECT_EQ(motors_read_answer(&motors_driver.socket, answer, &wanted, motors_deadline_ms(500)), 0);
  EXPECT_EQ(wanted, 2);
  EXPECT_EQ(answer[2], 0xEE);
}

// A failed open must leave the write pointer null, and later calls must return -1 instead of
// calling through it.
TEST(MotorsOpenTest, MissingLineGivesAnErrorAndNoLine) {
  ASSERT_EQ(board_hw_init(), 0);
  std::remove(board_path(kMotorsDevice).c_str());
  EXPECT_NE(motors_open_serial(), 0);
  EXPECT_EQ(motors_driver.write, nullptr);
  EXPECT_EQ(motors_write_frame(std::array<uint8_t, 5>{0x20, 0, 0, 0, 0}.data(), 5), -1);
  int32_t count = 1;
  const uint8_t call = 0xE0;
  const uint32_t wait = 50;
  EXPECT_EQ(motors_transfer(&motors_driver.socket, &call, &count, &wait), -1);
}

TEST(MotorsVersionsTest, StoresEachMotorsVersionsAsConfigurationText) {
  motors_driver.info[2] = blc_info_t{4, 1, {2, 3}, {11, 9}, {24, 11, 9}, 1, 11, 2};
  motors_store_versions(2);
  EXPECT_STREQ(config_get_motor3_soft(), "1.11");
  EXPECT_STREQ(config_get_motor3_hard(), "4.1");
  EXPECT_STREQ(config_get_motor3_supplier(), "2.3");
  motors_driver.info[0] = blc_info_t{255, 255, {255, 255}, {}, {}, 255, 255, 2};
  motors_store_versions(0);
  EXPECT_STREQ(config_get_motor1_soft(), "255.255");
  motors_store_versions(4);
  motors_store_versions(-1);
  EXPECT_STREQ(config_get_motor4_soft(), "0.0");
}

}  // namespace
