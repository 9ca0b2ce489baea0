// The board bring-up that the application start runs once before the
// threads: the power chip, the two buttons, the GPIO lines, the camera clock
// and the sensor board's firmware check. Each step is a function of its own
// over constant data, so that every program's hardware_init is a short list
// of them; every failure is only logged.
//
// hardware_init and button_reset_event sit in files of their own (other
// programs link their own versions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/drivers/button_timing.h"
#include "platform/drivers/gpio.h"

// The power chip's codec register written at bring-up, and its value.
inline constexpr int32_t kBringupCodecRegister = 0x0A;
inline constexpr int32_t kBringupCodecValue = 0x85;

// The buttons: key codes on input device 0.
inline constexpr int32_t kBringupResetKey = 101;
inline constexpr int32_t kBringupUnpairKey = 102;

// One GPIO line at bring-up: its mode, then driven high when asked.
struct bringup_gpio_line_t {
  int32_t gpio;
  int32_t mode;
  bool drive_high;
};
inline constexpr int32_t kBringupGpioSensorReset = 132;  // the sensor microcontroller's reset
inline constexpr bringup_gpio_line_t kBringupGpioDefaults[] = {
    {63, kPalGpioModeLow, false},
    {64, kPalGpioModeHigh, false},
    {kBringupGpioSensorReset, kPalGpioModeLow, true},
    {127, kPalGpioModeHigh, false},
};

// The front camera's master clock, from the board's PWM driver. Each
// request passes a pointer to a 32-bit value, but the start.
inline constexpr unsigned long kPwmRequestChannel = 0x40047001;
inline constexpr unsigned long kPwmSetFrequency = 0x40047005;
inline constexpr unsigned long kPwmSetDutyCycle = 0x40047007;
inline constexpr unsigned long kPwmStart = 0x7003;
struct bringup_camera_clock_t {
  const char* device;
  uint32_t channel;
  uint32_t frequency_hz;
  uint32_t duty_cycle;
};
inline constexpr bringup_camera_clock_t kBringupCameraClock = {"/dev/pwm", 6, 11000000, 5000};

// What the bring-up registers that the program links in: the unpair
// handler of key 102. Until a program installs its own, it does nothing.
struct bringup_links_t {
  pal_button_callback_t unpair_button;
};
// NULL brings the default back. Called before hardware_init.
void bringup_set_links(const bringup_links_t* links);
const bringup_links_t* bringup_links();

// The flight program's bring-up; the argument is not used. Always 0.
int hardware_init(int32_t arg);

// The steps.
// The power chip's codec register.
void hardware_init_power_chip();
// The button monitor and the two buttons ("pal_button_init failed\n"
// through the diagnostic print when the monitor cannot start).
void buttons_init();
// Modes and levels of the lines, in order.
void hardware_init_gpio_lines(const bringup_gpio_line_t* lines, size_t count);
// Opens the PWM device and makes the four requests, each failure logged and
// the next request still made. The descriptor is left open for the clock to
// run: it is returned, or -1 when the device cannot be opened.
int hardware_init_camera_clock(const bringup_camera_clock_t* clock);

// Key 101: prints "reset button pressed" or "reset button released".
int button_reset_event(int32_t key_code, int32_t flags, void* user_data);

// GPIO 64 high, called on a change of flight mode; low has no caller.
int kelvane_gpio64_high();
int kelvane_gpio64_low();
