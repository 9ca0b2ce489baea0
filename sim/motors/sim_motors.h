// The four motor controllers of the simulated board, on one shared line
// "/dev/ttyPA1". The line echoes every byte the program sends, before any
// answer. A controller hears the line while its select line (GPIO 68 to 71
// for controllers 0 to 3) is in mode 0; after start-up all four are.
//
// Each controller is in its boot loader after power-on (call 0xE0 answers
// 'P'; erase 'a'; page write 'q' + 64 bytes; page sums 0x91; start 0xA1) and
// in its application once started. The application reads its bytes by lead
// byte: 0x20..0x3F a 5-byte PWM frame, 0x60..0x7F a 2-byte LED command,
// 0x89..0x8C a speed request (answered by the addressed controller with a
// non-zero little-endian period), 0xA0 the start bytes, 0xE0 answered 0
// (already running), motor number then 0x40 the version request.
//
// The board writes "/firmware/BLC.hex.backup", the Intel HEX text of the
// firmware the controllers hold, so that start-up only checks them; a test
// that wants a flashing writes "/firmware/BLC.hex".
//
// Faults at start from the environment (motor numbers 1 to 4, comma
// separated): KELVANE_SIM_MOTORS_LOST_ECHO ("all", or a count of bytes whose
// echo is lost), KELVANE_SIM_MOTORS_SILENT (controllers that never answer),
// KELVANE_SIM_MOTORS_WRONG_VERSION (controllers reporting another software
// version).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// A controller's version answer: software version, then the record bytes
// (hardware major, minor, supplier 2, lot 2, test date 3).
struct MotorVersion {
  uint8_t soft_major;
  uint8_t soft_minor;
  std::array<uint8_t, 9> record;
  bool operator==(const MotorVersion&) const = default;
};

// What one controller has seen and holds.
struct MotorStatus {
  bool selected;
  bool boot_loader;
  uint16_t pwm;     // last 9-bit field of its motor
  uint8_t leds;     // last LED mask
  uint32_t frames;  // PWM frames
  uint32_t led_commands;
  uint32_t speed_answers;
  uint32_t start_bytes;  // 0xA0 heard by the application
  uint32_t boot_calls;
  uint32_t erases;
  uint32_t pages_written;
  uint32_t verifies;
  uint32_t starts;  // boot loader to application
};

class MotorControllers {
 public:
  static constexpr int kCount = 4;
  static constexpr int32_t kSelectGpio[kCount] = {68, 69, 70, 71};
  static constexpr size_t kPageSize = 64;
  static constexpr size_t kPageCount = 120;
  static constexpr size_t kMemorySize = kPageSize * kPageCount;
  using Memory = std::array<uint8_t, kMemorySize>;

  // The firmware every controller holds at power-on and its HEX text.
  static const Memory& firmware();
  static std::string firmware_hex();
  static const MotorVersion& default_version();
  static const MotorVersion& wrong_version();
  // The period a controller answers for a speed of 0..255 (the inverse of
  // the program's speed formula).
  static uint16_t period_for_speed(uint32_t speed);

  // Opens the line, writes the backup image, follows the select lines and
  // starts the controllers' thread; once. 0 or an errno value.
  int start();

  MotorStatus status(int motor) const;
  // The PWM fields (0..511) of the four motors, as each controller last
  // decoded its own.
  std::array<uint16_t, kCount> pwm() const;
  uint8_t leds() const;  // last LED mask on the line
  Memory memory(int motor) const;
  // Bytes the line has carried from the program so far.
  uint64_t bytes_received() const;

  // The period the controller answers (0: the one of the speed its PWM
  // field commands, field / 2).
  void set_speed_period(int motor, uint16_t period);
  void set_version(int motor, const MotorVersion& version);
  void set_memory(int motor, const Memory& memory);
  void corrupt_page(int motor, size_t page);

  // Faults.
  // The echo of the next `count` bytes is lost (-1: every echo).
  void lose_echoes(int64_t count);
  void set_silent(int motor, bool silent);

  // Every controller back in its boot loader with the firmware, default
  // versions and periods, counts cleared, faults cleared.
  void power_cycle();

 private:
  MotorControllers() = default;
  friend MotorControllers& motor_controllers();
};

// The board's four controllers.
MotorControllers& motor_controllers();

}  // namespace sim

// Starts the controllers (once). 0 or an errno value.
int sim_motors_start();
