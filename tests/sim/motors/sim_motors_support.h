// The program's side of the simulated motor line for the tests: the raw
// line, the select lines, and reads that wait a bounded time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "board/board.h"
#include "platform/drivers/gpio.h"
#include "sim/devices/sim_devices.h"
#include "sim/motors/sim_motors.h"

namespace sim_motors_test {

using Bytes = std::vector<uint8_t>;

inline void select_line(int motor, bool selected) {
  pal_gpio_request_t request{sim::MotorControllers::kSelectGpio[motor],
                             selected ? kPalGpioModeInput : kPalGpioModeHigh};
  sim::gpio_bank().ioctl(kPalGpioConfigure, &request);
}

inline void select_only(int motor) {
  for (int k = 0; k < sim::MotorControllers::kCount; ++k) {
    select_line(k, k == motor);
  }
}

inline void select_all() {
  for (int k = 0; k < sim::MotorControllers::kCount; ++k) {
    select_line(k, true);
  }
}

class ProgramSide {
 public:
  ProgramSide() {
    fd_ = board_open("/dev/ttyPA1", O_RDWR | O_NOCTTY);
    if (fd_ >= 0) {
      termios tio{};
      tcgetattr(fd_, &tio);
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~ProgramSide() {
    if (fd_ >= 0) {
      board_close(fd_);
    }
  }
  ProgramSide(const ProgramSide&) = delete;
  ProgramSide& operator=(const ProgramSide&) = delete;

  bool is_open() const { return fd_ >= 0; }

  void send(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = board_write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // Up to `count` bytes, waiting at most timeout_ms in all.
  Bytes receive(size_t count, int timeout_ms = 2000) const {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (bytes.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      uint8_t buffer[256];
      const size_t want =
          count - bytes.size() < sizeof buffer ? count - bytes.size() : sizeof buffer;
      const ssize_t n = board_read(fd_, buffer, want);
      if (n <= 0) {
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

  // Sends and returns the echo and any answer that follows within the wait.
  Bytes exchange(const Bytes& bytes, size_t answer, int timeout_ms = 2000) const {
    send(bytes);
    return receive(bytes.size() + answer, timeout_ms);
  }

  // Drops what the line holds once the controllers have gone quiet.
  void drain() const {
    for (;;) {
      if (receive(256, 50).empty()) {
        break;
      }
    }
    tcflush(fd_, TCIFLUSH);
  }

 private:
  int fd_ = -1;
};

}  // namespace sim_motors_test
