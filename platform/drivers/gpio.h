// GPIO lines through the board's GPIO driver "/dev/gpio": one shared
// descriptor for the process, one ioctl per request.
#pragma once

#include <cstdint>

// The board driver's requests: each passes a pointer to a pal_gpio_request_t
// (8 bytes, hence the size field 8 in every code).
inline constexpr unsigned long kPalGpioConfigure = 0x40087000;
inline constexpr unsigned long kPalGpioRead = 0xC0087001;  // level returned in `value`
inline constexpr unsigned long kPalGpioWrite = 0x40087002;
inline constexpr unsigned long kPalGpioIrqOpen = 0x40087003;
inline constexpr unsigned long kPalGpioIrqClose = 0x40087004;
inline constexpr unsigned long kPalGpioIrqWait = 0x40087005;

// Line modes as the board driver takes them: input, output driven low,
// output driven high. Any other mode is sent as input.
inline constexpr int32_t kPalGpioModeInput = 0;
inline constexpr int32_t kPalGpioModeLow = 1;
inline constexpr int32_t kPalGpioModeHigh = 2;

struct pal_gpio_request_t {
  int32_t gpio;   // line number
  int32_t value;  // level or mode
};

struct pal_gpio_irq_t {
  int fd;        // private descriptor bound to the line
  int32_t gpio;  // line number
};

// Each returns 0 or an errno value unless stated.
int pal_gpio_open_internal();
int pal_gpio_config(int32_t gpio, int32_t mode);
// 1 for a non-zero level, 0 for a zero level, -1 on failure.
int pal_gpio_read(int32_t gpio);
int pal_gpio_set(int32_t gpio);
int pal_gpio_clear(int32_t gpio);
int pal_gpio_irq_open(pal_gpio_irq_t* handle, int32_t gpio, int32_t mode);
int pal_gpio_irq_wait(pal_gpio_irq_t* handle);
int pal_gpio_irq_close(pal_gpio_irq_t* handle);
int pal_gpio_close();
// 38: what the board does not offer.
int pal_gpio_unsupported();
