// The flight program's bring-up on the simulated board: the order of its
// steps, what each leaves on the devices, its buttons, and its success
// whatever step fails.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "flight/main/bringup/bringup.h"
#include "flight/sensor_board/pic_firmware.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/drivers/buttons.h"
#include "platform/drivers/gpio.h"
#include "sim/devices/sim_devices.h"
#include "sim/sensor_mcu/sensor_firmware.h"
#include "sim/sensor_mcu/sensor_mcu.h"
#include "tests/flight/main/emergency/log_probe.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

// Marks in the log where the sensor check begins. Tests use its position to show that a clock
// failure was logged before that check.
constexpr char kSensorCheckLine[] = "version actuelle du PIC";

// Guards g_unpair_events, which the button monitor fills while a test polls it.
std::mutex g_unpair_mutex;
std::vector<int32_t> g_unpair_events;
int record_unpair(int32_t key_code, int32_t event, void* /*user_data*/) {
  std::lock_guard lock(g_unpair_mutex);
  // Packs key and event into one number, with the event in the low 8 bits: key 3 with event 2
  // gives 3 * 256 + 2 = 770. This holds while event values stay below 256; unpair_saw() builds its
  // number the same way.
  g_unpair_events.push_back(key_code << 8 | event);
  return 0;
}
constexpr bringup_links_t kLinks{record_unpair};

// Searches the whole history, so a test that cares about new events has to empty the list first.
bool unpair_saw(int32_t event) {
  std::lock_guard lock(g_unpair_mutex);
  for (int32_t seen : g_unpair_events) {
    if (seen == (kBringupUnpairKey << 8 | event)) {
      return true;
    }
  }
  return false;
}

sim::GpioRequest configure(int32_t gpio, int32_t mode) {
  return {kPalGpioConfigure, gpio, mode, 0};
}
sim::GpioRequest drive_high(int32_t gpio) {
  return {kPalGpioWrite, gpio, 1, 0};
}

class HardwareInit : public ::testing::Test {
 protected:
  // Done once for the suite, as the board, the simulated sensor controller and the GPIO device are
  // shared by its tests. SetUp puts their state back before each one.
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_sensor_mcu_start(), 0);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
  }
  void SetUp() override {
    mcu().restore_factory();
    ASSERT_EQ(sim::sensor_firmware_write_files(sim::kSensorFirmwareVersion), 0);
    // Removes the save file an earlier test may have left. The result is ignored because the file
    // is often not there.
    std::remove(board_path(kPicFirmwareFiles.save).c_str());
    mcu().clear_commands();
    // With the link closed and the version at 0, an open link and a matching version after the
    // bring-up can be credited to the bring-up.
    adc_link()->state = kAdcLinkClosed;
    adc_link()->version = 0;
    sim::power_chip().fail(0);
    // Starts from 0 so that finding kBringupCodecValue later shows a write by the bring-up.
    sim::power_chip().set_reg(kBringupCodecRegister, 0);
    sim::pwm().faults().clear();
    sim::pwm().clear_requests();
    // Puts the default lines back to input, so the modes a test reads afterwards come from the
    // bring-up. This has to precede clear_requests(), or these mode changes would appear in
    // gpio_changes().
    for (const bringup_gpio_line_t& line : kBringupGpioDefaults) {
      pal_gpio_config(line.gpio, kPalGpioModeInput);
    }
    sim::gpio_bank().clear_requests();
    bringup_set_links(&kLinks);
    log_ = std::make_unique<log_probe::Scope>();
  }
  void TearDown() override {
    log_.reset();
    // Each bring-up registers the two buttons again.
    pal_button_unregister(kBringupResetKey);
    pal_button_unregister(kBringupUnpairKey);
    bringup_set_links(nullptr);
    mcu().set_silent(false);
    // A read function in the link is taken as the sign that the bring-up opened it. The stop
    // command has to go out before the line is closed.
    if (adc_link()->read != nullptr) {
      adc_write_command(kAdcCmdStop);
      fermeture_uart_pic();
    }
    sim::pwm().faults().clear();
  }

  // Runs the bring-up with its console output kept aside.
  static int bring_up() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = hardware_init(5);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return result;
  }

  static sim::SensorMcu& mcu() { return sim::sensor_mcu(); }
  std::vector<std::string> log_lines() const { return log_->lines(); }
  // Index of the first log line that starts with prefix, or -1.
  int log_index(const std::string& prefix) const {
    const std::vector<std::string> lines = log_lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      // rfind with position 0 tries the start of the line alone, which makes it a prefix test.
      if (lines[i].rfind(prefix, 0) == 0) {
        return static_cast<int>(i);
      }
    }
    // As -1 is less than any real index, a test that compares two positions first asserts that the
    // earlier line was found.
    return -1;
  }
  static std::vector<sim::GpioRequest> gpio_changes() {
    std::vector<sim::GpioRequest> changes;
    for (const sim::GpioRequest& request : sim::gpio_bank().requests()) {
      if (request.code != kPalGpioRead) {
        changes.push_back(request);
      }
    }
    return changes;
  }

  std::unique_ptr<log_probe::Scope> log_;
};

// Order is part of what is checked: the channel is requested first, and the clock is started after
// its frequency and duty cycle are set.
const std::vector<sim::PwmRequest> kCameraClockRequests = {
    {kPwmRequestChannel, true, 6, 0},
    {kPwmSetFrequency, true, 11000000, 0},
    {kPwmSetDutyCycle, true, 5000, 0},
    {kPwmStart, false, 0, 0},
};

TEST_F(HardwareInit, BringsTheBoardUpInOrder) {
  // What the earlier steps had done when the first GPIO line changed, and
  // what the later ones had not.
  struct {
    // The starting values cannot pass the checks below: if the watch never fires, -1 and the two
    // 99s make the test fail.
    int32_t codec_value = -1;
    bool buttons_registered = false;
    size_t clock_requests = 99;
    size_t sensor_commands = 99;
  } at_first_line;
  const int watch = sim::gpio_bank().watch(63, [&](int32_t, sim::GpioLine) {
    // A codec value below 0 means no snapshot has been taken yet, so later changes of the line do
    // not overwrite the first.
    if (at_first_line.codec_value < 0) {
      at_first_line.codec_value = sim::power_chip().reg(kBringupCodecRegister);
      at_first_line.buttons_registered =
          pal_button_reset(kBringupResetKey) == 0 && pal_button_reset(kBringupUnpairKey) == 0;
      at_first_line.clock_requests = sim::pwm().requests().size();
      at_first_line.sensor_commands = mcu().commands().size();
    }
  });
  // Shows that resetting an unregistered button fails, which is what lets the callback use a 0
  // result as proof of registration.
  ASSERT_NE(pal_button_reset(kBringupResetKey), 0);
  const int result = bring_up();
  // The callback refers to locals of this test, so it is removed before they go out of scope.
  sim::gpio_bank().unwatch(watch);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(at_first_line.codec_value, kBringupCodecValue);
  EXPECT_TRUE(at_first_line.buttons_registered);
  EXPECT_EQ(at_first_line.clock_requests, 0u);
  EXPECT_EQ(at_first_line.sensor_commands, 0u);

  EXPECT_EQ(gpio_changes(), (std::vector<sim::GpioRequest>{
                                configure(63, kPalGpioModeLow), configure(64, kPalGpioModeHigh),
                                configure(132, kPalGpioModeLow), drive_high(132),
                                configure(127, kPalGpioModeHigh)}));
  EXPECT_EQ(sim::gpio_bank().last_open_flags(), O_RDWR);

  EXPECT_EQ(sim::pwm().requests(), kCameraClockRequests);
  EXPECT_EQ(sim::pwm().last_open_flags(), O_RDWR | O_NONBLOCK);
  const sim::Pwm::State clock = sim::pwm().state();
  EXPECT_TRUE(clock.running);
  EXPECT_EQ(clock.frequency_hz, 11000000u);

  // The sensor board: stopped, asked for its version, matching the file.
  const std::vector<uint8_t> commands = mcu().commands();
  // At least two, because the check may send more commands after the stop and the version request,
  // whose places are fixed.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], kAdcCmdStop);
  EXPECT_EQ(commands[1], kAdcCmdVersion);
  EXPECT_EQ(adc_get_link_state(), kAdcLinkOpen);
  EXPECT_EQ(pic_get_version(), sim::kSensorFirmwareVersion);
  // No line with this prefix means that no clock step reported a failure.
  EXPECT_EQ(log_index("HW:"), -1);
  EXPECT_GE(log_index(kSensorCheckLine), 0);
}

TEST_F(HardwareInit, FailingClockRequestIsLoggedAndTheNextStillMade) {
  const struct {
    unsigned long code;
    const char* message;
  } cases[] = {
      {kPwmRequestChannel, "HW: pwm_request failed"},
      {kPwmSetFrequency, "HW: pwm_set_frequency failed"},
      {kPwmSetDutyCycle, "HW: pwm_set_duty_cycle failed"},
      {kPwmStart, "HW: pwm_start failed"},
  };
  for (const auto& c : cases) {
    // Gives each case a fresh fixture. The framework has already run SetUp once, so TearDown comes
    // first here, and the framework's own TearDown pairs with the last SetUp.
    TearDown();
    SetUp();
    sim::pwm().faults().fail(c.code, EINVAL);
    EXPECT_EQ(bring_up(), 0) << c.message;
    const std::vector<sim::PwmRequest> requests = sim::pwm().requests();
    // All four requests must be there, the failing one included: an error in one step does not
    // stop those after it.
    ASSERT_EQ(requests.size(), kCameraClockRequests.size()) << c.message;
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].code, kCameraClockRequests[i].code);
      // The result must be non-zero for the failing request and zero for the other three.
      EXPECT_EQ(requests[i].result != 0, requests[i].code == c.code) << c.message;
    }
    const std::vector<std::string> lines = log_lines();
    int failures = 0;
    for (const std::string& line : lines) {
      failures += line.rfind("HW:", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, 1) << c.message;
    ASSERT_GE(log_index(c.message), 0) << c.message;
    EXPECT_LT(log_index(c.message), log_index(kSensorCheckLine)) << c.message;
  }
}

TEST_F(HardwareInit, MissingClockDeviceIsLoggedOnceAndTheSensorCheckStillRuns) {
  sim::pwm().faults().fail_open(ENOENT);
  EXPECT_EQ(bring_up(), 0);
  EXPECT_TRUE(sim::pwm().requests().empty());
  const std::vector<std::string> lines = log_lines();
  // Checked before the index is used below: -1 converted to size_t would read far past the end of
  // the vector.
  ASSERT_GE(log_index("HW:"), 0);
  EXPECT_EQ(lines[static_cast<size_t>(log_index("HW:"))], "HW: failed to initialize camera pwm");
  EXPECT_LT(log_index("HW:"), log_index(kSensorCheckLine));
  EXPECT_EQ(adc_get_link_state(), kAdcLinkOpen);
}

// The result is 0 even with two devices failing, so a caller cannot learn of these failures from
// it. The GPIO lines and the camera clock are still set up as on a working board.
TEST_F(HardwareInit, ReportsSuccessWhenThePowerChipAndTheSensorBoardFail) {
  sim::power_chip().fail(EIO);
  mcu().set_silent(true);
  EXPECT_EQ(bring_up(), 0);
  EXPECT_NE(sim::power_chip().reg(kBringupCodecRegister), kBringupCodecValue);
  // The lines away from the programming port (which the check then works
  // at length, trying to reprogram the silent board).
  EXPECT_EQ(sim::gpio_bank().mode(63), kPalGpioModeLow);
  EXPECT_EQ(sim::gpio_bank().mode(64), kPalGpioModeHigh);
  EXPECT_EQ(sim::gpio_bank().mode(127), kPalGpioModeHigh);
  EXPECT_EQ(sim::pwm().requests(), kCameraClockRequests);
  // The link state tells that the line was opened, not that the board answered.
  EXPECT_EQ(adc_get_link_state(), kAdcLinkOpen);
}

TEST_F(HardwareInit, ButtonsReachTheResetAndUnpairHandlers) {
  ASSERT_EQ(bring_up(), 0);
  {
    std::lock_guard lock(g_unpair_mutex);
    // Emptied after the bring-up, so an event recorded by an earlier test cannot satisfy the wait
    // below.
    g_unpair_events.clear();
  }
  // Starts after bring_up() has ended its own capture, since the framework allows one capture of
  // stdout at a time.
  testing::internal::CaptureStdout();
  sim::button_input().press(kBringupResetKey);
  sim::button_input().release(kBringupResetKey);
  sim::button_input().press(kBringupUnpairKey);
  sim::button_input().release(kBringupUnpairKey);
  // The monitor handles the events in order: once the unpair key's release
  // is in, so are the reset key's.
  const bool released = wait_until([] { return unpair_saw(kPalButtonReleasedShort); });
  const std::string out = testing::internal::GetCapturedStdout();
  // Asserted after the capture has ended; a return before that would leave stdout captured for the
  // tests that follow.
  ASSERT_TRUE(released);
  EXPECT_TRUE(unpair_saw(kPalButtonPressed));
  EXPECT_EQ(out, "reset button pressed\nreset button released\n");
}

// Calls the handler directly, so it needs neither the board nor the monitor. Short and long
// releases print the same text, the other events print nothing, and the handler returns 0 for all
// of them.
TEST(ResetButton, SaysWhatItSaw) {
  const struct {
    int32_t flags;
    const char* out;
  } cases[] = {
      {kPalButtonPressed, "reset button pressed\n"},
      {kPalButtonReleasedShort, "reset button released\n"},
      {kPalButtonReleasedLong, "reset button released\n"},
      {kPalButtonLongPress, ""},
      {kPalButtonRepeat, ""},
      {kPalButtonRemoved, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(button_reset_event(kBringupResetKey, c.flags, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.flags;
  }
}

}  // namespace
