/*
 * Turns each pin operation into one ioctl on the GPIO device, with a small record holding the pin
 * and a mode or level. Plain reads, writes and configuration share one process-wide descriptor,
 * which pal_gpio_open_internal must open first; until then they return an error. Each interrupt
 * handle opens a descriptor of its own, so it depends neither on the shared one nor on other
 * handles.
 */
#include "platform/drivers/gpio.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "board/board.h"
#include "platform/os/sup_thread.h"

namespace {

constexpr const char* kGpioDevice = "/dev/gpio";
constexpr int kNotSupported = 38;  // ENOSYS on the board

// Opened once by the bring-up, then used by several threads: each ioctl is
// one self-contained request, so the descriptor needs no lock.
std::atomic<int> g_gpio_fd{-1};

int request(int fd, unsigned long code, pal_gpio_request_t* record, const char* operation) {
  // Not opened: answered here, the same on every host and emulator.
  if (fd < 0) {
    sup_assert_line(operation);
    return EBADF;
  }
  if (board_ioctl(fd, code, record) < 0) {
    // Saved first, because the report may itself change errno.
    int error = errno;
    sup_assert_line(operation);
    return error;
  }
  return 0;
}

int write_level(int32_t gpio, int32_t level) {
  pal_gpio_request_t record{gpio, level};
  return request(g_gpio_fd.load(), kPalGpioWrite, &record, "pal_gpio_write");
}

}  // namespace

int pal_gpio_open_internal() {
  if (g_gpio_fd.load() >= 0) {
    return 0;
  }
  int fd = board_open(kGpioDevice, O_RDWR);
  if (fd < 0) {
    int error = errno;
    sup_assert_line("pal_gpio_open_internal");
    return error;
  }
  int expected = -1;
  // Only the thread that still finds -1 stores its descriptor; a later one closes its own and
  // shares the stored one.
  if (!g_gpio_fd.compare_exchange_strong(expected, fd)) {
    board_close(fd);  // another thread opened it first
  }
  return 0;
}

int pal_gpio_config(int32_t gpio, int32_t mode) {
  bool known = mode == kPalGpioModeLow || mode == kPalGpioModeHigh;
  // An unknown mode falls back to input, so a wrong value does not make the pin drive a level.
  pal_gpio_request_t record{gpio, known ? mode : kPalGpioModeInput};
  return request(g_gpio_fd.load(), kPalGpioConfigure, &record, "pal_gpio_config");
}

int pal_gpio_read(int32_t gpio) {
  pal_gpio_request_t record{gpio, 0};
  if (request(g_gpio_fd.load(), kPalGpioRead, &record, "pal_gpio_read") != 0) {
    return -1;
  }
  return record.value != 0 ? 1 : 0;
}

int pal_gpio_set(int32_t gpio) {
  return write_level(gpio, 1);
}

int pal_gpio_clear(int32_t gpio) {
  return write_level(gpio, 0);
}

// The handle is written only on success, and then owns the descriptor until pal_gpio_irq_close.
int pal_gpio_irq_open(pal_gpio_irq_t* handle, int32_t gpio, int32_t mode) {
  if (handle == nullptr) {
    sup_assert_line("pal_gpio_irq_open");
    return EINVAL;
  }
  int fd = board_open(kGpioDevice, O_RDWR);
  if (fd < 0) {
    int error = errno;
    sup_assert_line("pal_gpio_open_internal");
    return error;
  }
  pal_gpio_request_t record{gpio, mode};
  int error = request(fd, kPalGpioIrqOpen, &record, "pal_gpio_irq_open");
  if (error != 0) {
    board_close(fd);
    return error;
  }
  handle->fd = fd;
  handle->gpio = gpio;
  return 0;
}

int pal_gpio_irq_wait(pal_gpio_irq_t* handle) {
  if (handle == nullptr) {
    sup_assert_line("pal_gpio_irq_wait");
    return EINVAL;
  }
  pal_gpio_request_t record{handle->gpio, 0};
  return request(handle->fd, kPalGpioIrqWait, &record, "pal_gpio_irq_wait");
}

int pal_gpio_irq_close(pal_gpio_irq_t* handle) {
  if (handle == nullptr || handle->fd < 0) {
    return 0;
  }
  pal_gpio_request_t record{handle->gpio, 0};
  // Sent while the descriptor is still open; its result is ignored, since the handle is given up
  // either way.
  board_ioctl(handle->fd, kPalGpioIrqClose, &record);
  board_close(handle->fd);
  handle->fd = -1;
  return 0;
}

int pal_gpio_close() {
  // The exchange hands the descriptor to a single caller, so it is closed once; a repeated call
  // gets -1 and returns 0.
  int fd = g_gpio_fd.exchange(-1);
  if (fd >= 0 && board_close(fd) < 0) {
    return errno;
  }
  return 0;
}

int pal_gpio_unsupported() {
  return kNotSupported;
}
