// The steps of the bring-up, the buttons and GPIO 64.
#include "flight/main/bringup/bringup.h"

#include <fcntl.h>

#include <atomic>

#include "board/board.h"
#include "platform/drivers/buttons.h"
#include "platform/drivers/power_chip.h"
#include "platform/log/syslog.h"
#include "platform/os/sup_thread.h"

namespace {

int no_unpair_button(int32_t /*key_code*/, int32_t /*event*/, void* /*user_data*/) {
  return 0;
}

constexpr bringup_links_t kNoLinks{no_unpair_button};
// Only the pointer is kept, so an installed struct must stay valid for as long as it can be called
// through.
constinit std::atomic<const bringup_links_t*> g_links{&kNoLinks};

// The unpair key reaches the program's handler through the links, so that a
// program may install its handler after the buttons are registered.
int unpair_button_event(int32_t key_code, int32_t event, void* user_data) {
  // The links are read again on every key event, so a handler installed later takes effect from
  // the next event.
  return bringup_links()->unpair_button(key_code, event, user_data);
}

constexpr int32_t kGpio64 = 64;

struct camera_clock_request_t {
  unsigned long code;
  const uint32_t* value;  // NULL: the request takes none
  const char* failure;
};

}  // namespace

void bringup_set_links(const bringup_links_t* links) {
  // Release here pairs with the acquire in bringup_links: a thread that sees the new pointer also
  // sees the struct contents written before it.
  g_links.store(links != nullptr ? links : &kNoLinks, std::memory_order_release);
}

const bringup_links_t* bringup_links() {
  return g_links.load(std::memory_order_acquire);
}

void hardware_init_power_chip() {
  q7mu_codec_open();
  q7mu_codec_write(kBringupCodecRegister, kBringupCodecValue);
  q7mu_codec_close();
}

void buttons_init() {
  if (pal_button_init() != 0) {
    sup_diag_print("pal_button_init failed\n");
    // Without the monitor neither key is registered, and the caller is not told.
    return;
  }
  pal_button_register(kBringupResetKey, button_reset_event, kPalButtonActiveHigh, nullptr);
  pal_button_register(kBringupUnpairKey, unpair_button_event, kPalButtonActiveHigh, nullptr);
}

void hardware_init_gpio_lines(const bringup_gpio_line_t* lines, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The mode comes before the level. GPIO 132 in the default table is configured in its low mode
    // first and only then set high.
    pal_gpio_config(lines[i].gpio, lines[i].mode);
    if (lines[i].drive_high) {
      pal_gpio_set(lines[i].gpio);
    }
  }
}

int hardware_init_camera_clock(const bringup_camera_clock_t* clock) {
  const int fd = board_open(clock->device, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    syslog_printf(kLogAll, "HW: failed to initialize camera pwm");
    return -1;
  }
  const camera_clock_request_t requests[] = {
      {kPwmRequestChannel, &clock->channel, "HW: pwm_request failed"},
      {kPwmSetFrequency, &clock->frequency_hz, "HW: pwm_set_frequency failed"},
      {kPwmSetDutyCycle, &clock->duty_cycle, "HW: pwm_set_duty_cycle failed"},
      {kPwmStart, nullptr, "HW: pwm_start failed"},
  };
  // The order matters: channel, frequency and duty cycle are requested before the start. Since
  // failures do not end the loop, a returned descriptor proves only that the device opened.
  for (const camera_clock_request_t& request : requests) {
    // The request gets a pointer to this copy, so the constant clock description cannot be written
    // through it; the start passes a plain 0 instead.
    uint32_t value = request.value != nullptr ? *request.value : 0;
    const int result = request.value != nullptr ? board_ioctl(fd, request.code, &value)
                                                : board_ioctl(fd, request.code, 0UL);
    if (result < 0) {
      syslog_printf(kLogAll, "%s", request.failure);
    }
  }
  return fd;
}

// The level comes from the configured mode alone, with no separate set call; the result is that of
// pal_gpio_config.
int kelvane_gpio64_high() {
  return pal_gpio_config(kGpio64, kPalGpioModeHigh);
}

int kelvane_gpio64_low() {
  return pal_gpio_config(kGpio64, kPalGpioModeLow);
}
