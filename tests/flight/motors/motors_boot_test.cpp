// The start-up of the four controllers against the simulated board's
// controllers: the messages it prints, what it flashes, the image files it
// leaves, and the run-time frames once the line is ready.
#include "flight/motors/motors_boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "motors_log_capture.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/motors/sim_motors.h"
#include "tests/sim/motors/sim_motors_support.h"

namespace {

using sim::MotorControllers;
using Lines = std::vector<std::string>;

// The start-up prefers this image over the backup. Once flashed it becomes the backup, and a
// refused one is removed, so in both cases the file is gone afterwards.
constexpr char kHexPath[] = "/firmware/BLC.hex";
constexpr char kBackupPath[] = "/firmware/BLC.hex.backup";

std::string file_path(const char* system_path) {
  return board_path(system_path).c_str();
}

bool exists(const char* system_path) {
  return std::filesystem::exists(file_path(system_path));
}

std::string read_file(const char* system_path) {
  // A file that cannot be opened gives an empty text, not an error.
  std::ifstream in(file_path(system_path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const char* system_path, const std::string& text) {
  // An existing file is replaced as a whole. The stream closes on return, so the image is complete
  // before the start-up reads it.
  std::ofstream out(file_path(system_path), std::ios::binary | std::ios::trunc);
  out << text;
}

// Another firmware than the controllers hold, as HEX text.
MotorControllers::Memory new_firmware() {
  MotorControllers::Memory m = MotorControllers::firmware();
  for (size_t i = 0; i < 4000; ++i) {
    // XOR with a value other than zero changes each of these bytes, so the first 4000 bytes all
    // differ from the held firmware and the rest stays equal.
    m[i] = static_cast<uint8_t>(m[i] ^ 0x33);
  }
  return m;
}

// Writes Intel HEX records of 16 data bytes each and the end record. The memory size has to be a
// multiple of 16, as the inner loop reads full records, and addresses have to fit four hex digits.
std::string hex_of(const MotorControllers::Memory& m) {
  std::string text;
  char field[16];
  for (size_t at = 0; at < m.size(); at += 16) {
    // The checksum covers the length, both address bytes, the type and the data. Type 00 adds
    // nothing, so the record at 0x0020 starts at 0x10 + 0x00 + 0x20 = 0x30.
    uint8_t sum = static_cast<uint8_t>(16 + (at >> 8) + (at & 0xFF));
    std::snprintf(field, sizeof field, ":10%04X00", static_cast<unsigned>(at));
    text += field;
    for (size_t i = 0; i < 16; ++i) {
      std::snprintf(field, sizeof field, "%02X", m[at + i]);
      text += field;
      sum = static_cast<uint8_t>(sum + m[at + i]);
    }
    // The checksum byte brings the record's sum to 0 modulo 256. The mask is needed for a sum of
    // 0, where 0x100 would otherwise print three digits.
    std::snprintf(field, sizeof field, "%02X\n", static_cast<unsigned>((0x100 - sum) & 0xFF));
    text += field;
  }
  return text + ":00000001FF\n";
}

std::string version_line(int motor, const sim::MotorVersion& v) {
  char line[256];
  std::snprintf(line, sizeof line,
                "BLC motor %d soft version %d.%d, hard version %d.%d, supplier %d.%d, lot number "
                "%02d/%02d, FVT1 %02d/%02d/%02d",
                motor, v.soft_major, v.soft_minor, v.record[0], v.record[1], v.record[2],
                v.record[3], v.record[4], v.record[5], v.record[6], v.record[7], v.record[8]);
  return line;
}

// The format must contain exactly one conversion, for an int. Motors count from 1 here as in the
// log, while the models count controllers from 0.
std::string numbered(const char* format, int motor) {
  char line[128];
  std::snprintf(line, sizeof line, format, motor);
  return line;
}

// The log of a motor whose memory already matches the image: it is verified and then asked for its
// version, with no flash in between.
Lines checked_start(int motor) {
  return {numbered("BLC call for motor %d", motor),
          numbered("BLC check BLC memory corruption on motor %d", motor), "BLC verify",
          "BLC verify OK", version_line(motor, MotorControllers::default_version())};
}

// The log of a motor that gets a new image: it is flashed without the corruption check first, and
// the verify comes afterwards.
Lines flashed_start(int motor) {
  return {numbered("BLC call for motor %d", motor),
          "BLC start flash",
          "BLC flash done",
          "BLC verify",
          "BLC verify OK",
          version_line(motor, MotorControllers::default_version())};
}

void append(Lines& lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

class MotorsBootTest : public ::testing::Test {
 protected:
  // This also runs for the derived MotorsCorruptImageTest suite, so the calls have to succeed
  // again in the same process. The first one that fails skips those after it.
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_motors_start(), 0);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
    navdata_init();
  }

  void SetUp() override {
    // Controllers left running by the test before would only be asked for their version, so each
    // test begins with a power cycle. It then finds the held firmware as the backup and no new
    // image.
    models().power_cycle();
    std::filesystem::remove(file_path(kHexPath));
    write_file(kBackupPath, MotorControllers::firmware_hex());
    // Late answers of an earlier failure must not reach this start-up.
    sim_motors_test::ProgramSide line;
    line.drain();
    // These replace the normal timeouts until TearDown puts them back. Tests in which answers are
    // missing shorten answer_ms further, so that they don't wait two seconds each time.
    motors_driver.timeouts = {2000, 2000, 2000};
    motors_driver.speed_counter = 0;
    motors_driver.speed_motor = 0;
    // Requests are recorded across tests, so the list is emptied to make sure that a rearm write
    // found later comes from this start-up.
    sim::gpio_bank().clear_requests();
    // The flag starts raised, so finding it at 0 afterwards proves that the start-up lowered it.
    kelvane_state_set(STATE_MOTORS_PROBLEM, 1);
  }

  void TearDown() override {
    // Closing the line here keeps the ready state of one test from reaching the next.
    motors_driver.ready = 0;
    motors_driver.timeouts = kMotorsTimeouts;
  }

  static MotorControllers& models() { return sim::motor_controllers(); }

  // Runs the start-up; its log lines in `log`.
  int init(Lines* log) {
    // The capture covers this one call, and the result replaces what the caller's log held. After
    // two start-ups the log shows just the second.
    MotorsLogCapture capture;
    const int result = motors_init();
    *log = capture.lines();
    return result;
  }

  static void expect_not_ready(int result) {
    // A failed start-up has to show in four places: its result, the ready flag that holds frames
    // back, the BLC emergency and the state bit.
    EXPECT_NE(result, 0);
    EXPECT_EQ(motors_driver.ready.load(), 0);
    EXPECT_EQ(emergency_test(kBlcEmergency), 1);
    EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 1);
  }

  // Waits until controller 0 has decoded `frames` PWM frames in all.
  static bool wait_for_frames(uint32_t frames) {
    // Up to 5000 sleeps of 1 ms give the simulated controller about five seconds. The count is a
    // total that includes earlier frames, so callers pass 1, 2, 3 and so on, not an increment.
    for (int i = 0; i < 5000; ++i) {
      if (models().status(0).frames >= frames) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(MotorsBootTest, BackupImageChecksEveryControllerAndStartsIt) {
  Lines log;
  ASSERT_EQ(init(&log), 0);
  Lines expected = {"BLC backup hex available"};
  for (int motor = 1; motor <= 4; ++motor) {
    append(expected, checked_start(motor));
  }
  EXPECT_EQ(log, expected);

  EXPECT_EQ(motors_driver.ready.load(), 1);
  EXPECT_EQ(kelvane_state_test(STATE_MOTORS_PROBLEM), 0);
  // The versions read from the controllers must also reach the configuration. Each check takes
  // another motor or field, so a mixed-up index or field is more likely to show.
  EXPECT_STREQ(config_get_motor1_soft(), "1.11");
  EXPECT_STREQ(config_get_motor4_hard(), "4.1");
  EXPECT_STREQ(config_get_motor2_supplier(), "2.3");
  for (int k = 0; k < 4; ++k) {
    const sim::MotorStatus status = models().status(k);
    EXPECT_FALSE(status.boot_loader) << k;
    EXPECT_EQ(status.pages_written, 0u) << k;
    // One verify and no written page show that the backup served only as a reference for
    // comparison.
    EXPECT_EQ(status.verifies, 1u) << k;
    EXPECT_TRUE(status.selected) << k;  // every select line back in mode 0
    EXPECT_EQ(motors_driver.info[k].state, kBlcStateVersionRead);
  }
  // The rearm write may stand anywhere among the recorded requests; its place in the order is not
  // checked.
  const std::vector<sim::GpioRequest> requests = sim::gpio_bank().requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      sim::GpioRequest{kPalGpioWrite, kBlcRearmGpio, 0, 0}),
            requests.end());
  EXPECT_FALSE(exists(kHexPath));
  EXPECT_EQ(read_file(kBackupPath), MotorControllers::firmware_hex());
}

TEST_F(MotorsBootTest, NewImageIsFlashedIntoEveryControllerAndBecomesTheBackup) {
  const std::string text = hex_of(new_firmware());
  write_file(kHexPath, text);
  Lines log;
  ASSERT_EQ(init(&log), 0);
  Lines expected = {"BLC new hex available"};
  for (int motor = 1; motor <= 4; ++motor) {
    append(expected, flashed_start(motor));
  }
  EXPECT_EQ(log, expected);
  for (int k = 0; k < 4; ++k) {
    // The whole memory is compared besides the page count, since the right number of pages could
    // still hold wrong bytes.
    EXPECT_EQ(models().status(k).pages_written, 120u) << k;
    EXPECT_EQ(models().memory(k), new_firmware()) << k;
  }
  EXPECT_FALSE(exists(kHexPath));
  // The backup must equal the new text byte for byte, so the next check for corruption compares
  // against what was really flashed.
  EXPECT_EQ(read_file(kBackupPath), text);
}

struct CorruptCase {
  const char* name;
  // A function pointer lets the image be built inside the running test, not while the parameters
  // are set up before main.
  std::string (*make)();
  std::string message;
};

class MotorsCorruptImageTest : public MotorsBootTest,
                               public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(MotorsCorruptImageTest, IsRefusedAndNothingIsFlashed) {
  write_file(kHexPath, GetParam().make());
  Lines log;
  // A bad image is no reason to fail: the start-up logs why it was refused, falls back to the
  // backup and still ends ready.
  ASSERT_EQ(init(&log), 0);
  Lines expected = {GetParam().message, "BLC backup hex available"};
  for (int motor = 1; motor <= 4; ++motor) {
    append(expected, checked_start(motor));
  }
  EXPECT_EQ(log, expected);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(models().status(k).pages_written, 0u) << k;
    EXPECT_EQ(models().status(k).erases, 0u) << k;
    EXPECT_EQ(models().memory(k), MotorControllers::firmware()) << k;
  }
  // The refused image is removed, so a later start does not meet it again, and the backup is left
  // as it was.
  EXPECT_FALSE(exists(kHexPath));
  EXPECT_EQ(read_file(kBackupPath), MotorControllers::firmware_hex());
}

std::string flipped_digit() {
  std::string text = hex_of(new_firmware());
  // Records hold 16 bytes, so the one at 0x0020 is the third, after 0x0000 and 0x0010. The
  // expected message names record 3 for this reason.
  const size_t third = text.find(":10002000");
  // The colon and eight header digits fill offsets 0 to 8, so offset 12 is the low digit of the
  // second data byte. It always changes, while the checksum stays as it was.
  text[third + 12] = text[third + 12] == '0' ? '1' : '0';
  return text;
}

std::string beyond_the_image() {
  std::string text = hex_of(new_firmware());
  // 17 bytes at 0x1FF0, checksum right.
  std::string record = ":111FF000";
  // The sum is 0x120, cut to 0x20, and the checksum becomes 0xE0; zero data adds nothing. The 17th
  // byte falls on 0x2000, just past 8 KiB. With a right checksum, only the address range can cause
  // the refusal.
  const auto sum = static_cast<uint8_t>(0x11 + 0x1F + 0xF0);
  for (int i = 0; i < 17; ++i) {
    record += "00";
  }
  char end[8];
  std::snprintf(end, sizeof end, "%02X\n", static_cast<unsigned>((0x100 - sum) & 0xFF));
  return record + end + text;
}

INSTANTIATE_TEST_SUITE_P(
    Images, MotorsCorruptImageTest,
    ::testing::Values(CorruptCase{"FlippedDigit", flipped_digit, "BLC.hex record 3 corrupted"},
                      CorruptCase{"BeyondTheImage", beyond_the_image, "BLC.hex too large"}),
    [](const ::testing::TestParamInfo<CorruptCase>& c) { return c.param.name; });

TEST_F(MotorsBootTest, CorruptedControllerIsErasedAndReflashed) {
  // Index 2 is motor 3 in the log. Its failed verify leads to an erase, a flash and a second
  // verify, while the other motors are only checked.
  models().corrupt_page(2, 5);
  Lines log;
  ASSERT_EQ(init(&log), 0);
  Lines expected = {"BLC backup hex available"};
  append(expected, checked_start(1));
  append(expected, checked_start(2));
  append(expected,
         {"BLC call for motor 3", "BLC check BLC memory corruption on motor 3", "BLC verify",
          "BLC verify FAILED - page 5 ", "BLC memory corrupted on motor 3",
          "BLC erase memory on motor 3", "BLC start flash", "BLC flash done", "BLC verify",
          "BLC verify OK", version_line(3, MotorControllers::default_version())});
  append(expected, checked_start(4));
  EXPECT_EQ(log, expected);
  EXPECT_EQ(models().status(2).erases, 1u);
  EXPECT_EQ(models().status(2).pages_written, 120u);
  EXPECT_EQ(models().memory(2), MotorControllers::firmware());
  EXPECT_EQ(models().status(1).pages_written, 0u);
}

TEST_F(MotorsBootTest, RunningApplicationIsOnlyAskedForItsVersion) {
  Lines log;
  ASSERT_EQ(init(&log), 0);
  // No power cycle lies between the two start-ups, so the second one meets running applications.
  // The verify and start counts stay at 1 from the first.
  ASSERT_EQ(init(&log), 0);
  Lines expected = {"BLC backup hex available"};
  for (int motor = 1; motor <= 4; ++motor) {
    append(expected, {numbered("BLC call for motor %d", motor),
                      version_line(motor, MotorControllers::default_version())});
  }
  EXPECT_EQ(log, expected);
  EXPECT_EQ(models().status(0).verifies, 1u);
  EXPECT_EQ(models().status(0).starts, 1u);
}

TEST_F(MotorsBootTest, RecordsUpTo16HaveNoTestDateAndBlankOnesTakeBuiltInValues) {
  const sim::MotorVersion short_record = {1, 6, {9, 8, 7, 6, 5, 4, 3, 2, 1}};
  sim::MotorVersion blank = short_record;
  // An 0xFF in the first byte marks the whole record as blank, although the other bytes look
  // valid. The soft version is still taken from the controller.
  blank.record[0] = 0xFF;
  for (int k = 0; k < 4; ++k) {
    models().set_version(k, k == 1 ? blank : short_record);
  }
  Lines log;
  ASSERT_EQ(init(&log), 0);
  // One line for the backup and five for each of four motors make 21. The version line is a
  // motor's fifth, so motor 1 has index 5 and motor 2 index 10.
  ASSERT_EQ(log.size(), 21u);
  EXPECT_EQ(log[5],
            "BLC motor 1 soft version 1.6, hard version 9.8, supplier 7.6, lot number 05/04, FVT1 "
            "00/00/00");
  EXPECT_EQ(log[10],
            "BLC motor 2 soft version 1.6, hard version 3.0, supplier 1.1, lot number 06/10, FVT1 "
            "01/06/10");
}

TEST_F(MotorsBootTest, VersionDisagreementSchedulesAReflashOfEveryController) {
  models().set_version(0, {1, 6, {4, 1, 2, 3, 11, 9, 0, 0, 0}});
  models().set_version(1, {1, 6, {4, 1, 2, 3, 11, 9, 0, 0, 0}});
  // Motor 3 alone reports 1.7 against 1.6 on the others. Each controller has started by itself,
  // yet the start-up as a whole must fail.
  models().set_version(2, {1, 7, {4, 1, 2, 3, 11, 9, 24, 11, 9}});
  models().set_version(3, {1, 6, {4, 1, 2, 3, 11, 9, 0, 0, 0}});
  Lines log;
  const int result = init(&log);
  expect_not_ready(result);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "BLC reflash required, perform off/on cycle");
  // The backup comes back as a new image: the next start flashes them all.
  EXPECT_TRUE(exists(kHexPath));
  EXPECT_FALSE(exists(kBackupPath));
  EXPECT_EQ(read_file(kHexPath), MotorControllers::firmware_hex());
}

TEST_F(MotorsBootTest, SilentControllerIsDeadAndTheLineStaysClosed) {
  models().set_silent(1, true);
  motors_driver.timeouts.answer_ms = 300;
  Lines log;
  const int result = init(&log);
  expect_not_ready(result);
  Lines expected = {"BLC backup hex available"};
  append(expected, checked_start(1));
  append(expected, {"BLC call for motor 2", "BLC motor 2 flash & start FAILED"});
  append(expected, checked_start(3));
  append(expected, checked_start(4));
  // The dead motor is reported after all four have been tried, so one silent controller does not
  // keep the others from being checked.
  append(expected, {"BLC motor 2 dead", "BLC reflash required, perform off/on cycle"});
  EXPECT_EQ(log, expected);

  // No frame ever leaves while the line is not ready.
  const uint32_t frames = models().status(0).frames;
  EXPECT_EQ(motors_send_pwm(std::array<int32_t, 4>{50, 50, 50, 50}.data()), -1);
  // The refused send returns at once, so the pause gives a stray frame time to reach the
  // controller before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(models().status(0).frames, frames);
}

TEST_F(MotorsBootTest, LostEchoesEndInACleanFailure) {
  models().lose_echoes(-1);
  motors_driver.timeouts.answer_ms = 200;
  Lines log;
  const int result = init(&log);
  expect_not_ready(result);
  for (int motor = 1; motor <= 4; ++motor) {
    // Only the presence of each dead message is checked here, not the full log or its order.
    EXPECT_NE(std::find(log.begin(), log.end(), numbered("BLC motor %d dead", motor)), log.end());
  }
}

TEST_F(MotorsBootTest, MissingImagesLeaveTheControllersAlone) {
  std::filesystem::remove(file_path(kBackupPath));
  Lines log;
  const int result = init(&log);
  expect_not_ready(result);
  EXPECT_EQ(log, (Lines{"BLC fails to load hex"}));
  // With neither image there is nothing to verify against or flash, so the start-up gives up
  // before it calls a controller.
  EXPECT_EQ(models().status(0).boot_calls, 0u);
}

TEST_F(MotorsBootTest, ReadyLineCarriesFramesLedsSpeedsAndTheStartBytes) {
  Lines log;
  ASSERT_EQ(init(&log), 0);
  ASSERT_EQ(motors_send_pwm(std::array<int32_t, 4>{10, 100, 200, 255}.data()), 0);
  ASSERT_TRUE(wait_for_frames(1));
  // The controllers decode twice the value sent: 10 arrives as 20 and 255 as 510.
  EXPECT_EQ(models().pwm(), (std::array<uint16_t, 4>{20, 200, 400, 510}));

  motors_set_leds(0xA5);
  // Frames 2 to 25: the 25th asks motor 1, whose controller answers for
  // the speed its field commands (10).
  for (uint32_t frame = 2; frame <= kMotorsSpeedRequestPeriod; ++frame) {
    ASSERT_EQ(motors_send_pwm(std::array<int32_t, 4>{10, 100, 200, 255}.data()), 0) << frame;
    // Waiting for each frame before sending the next keeps the sent and decoded counts in step, so
    // the speed request falls on the expected frame.
    ASSERT_TRUE(wait_for_frames(frame));
  }
  EXPECT_EQ(models().leds(), 0xA5);
  EXPECT_EQ(models().status(0).speed_answers, 1u);
  // The answer is the 10 that was sent, not the doubled 20 that pwm() reports.
  EXPECT_EQ(motors_driver.speeds[0], 10u);

  EXPECT_EQ(motors_send_start(), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(models().status(k).start_bytes, kMotorsStartCount) << k;
  }
}

}  // namespace
