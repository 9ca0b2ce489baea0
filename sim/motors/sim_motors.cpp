/*
 * Simulates four motor controllers that share one serial line, served by a single thread. Bytes
 * read from the line go to serve, which echoes them and feeds each to every selected controller;
 * the controller takes it as a boot-loader or an application byte, depending on its mode, and
 * appends any answer. The state is in one Board that is never destroyed, and its mutex guards the
 * controllers and line-wide values against the thread, the GPIO watchers and the public calls.
 * Traffic flows only after start has succeeded, but the settings and status calls work without it.
 */
#include "sim/motors/sim_motors.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/sim/sim_thread.h"
#include "sim/devices/sim_devices.h"
#include "sim/serial/pty_line.h"

namespace sim {

namespace {

constexpr char kLinePath[] = "/dev/ttyPA1";
constexpr char kBackupPath[] = "/firmware/BLC.hex.backup";

// Bytes of the firmware that hold code; the rest of the memory is blank.
constexpr size_t kFirmwareUsed = 6000;
constexpr uint8_t kBlank = 0xFF;
constexpr size_t kHexRecordBytes = 16;

constexpr uint8_t kCall = 0xE0;
constexpr uint8_t kPresent = 'P';
constexpr uint8_t kRunning = 0;
constexpr uint8_t kErase = 'a';
constexpr uint8_t kEraseDone = '`';
constexpr uint8_t kWritePage = 'q';
constexpr uint8_t kPageWritten = 'p';
constexpr uint8_t kPageRefused = '!';
constexpr uint8_t kVerify = 0x91;
constexpr uint8_t kStart = 0xA1;
constexpr uint8_t kStarted[] = {0xA0, 0x00, 0x00, 0x00};
constexpr uint8_t kStartByte = 0xA0;
constexpr uint8_t kVersionRequest = 0x40;
constexpr uint8_t kSpeedRequestFirst = 0x89;
constexpr uint8_t kSpeedRequestLast = 0x8C;
constexpr size_t kPwmFrameSize = 5;
constexpr size_t kLedCommandSize = 2;
// Software versions above 1.6 send the test date too.
constexpr uint32_t kLongRecordAfter = 262;
constexpr size_t kShortRecordSize = 6;

constexpr int kReadTimeoutMs = 100;

const MotorVersion kDefaultVersion = {1, 11, {4, 1, 2, 3, 11, 9, 24, 11, 9}};
const MotorVersion kWrongVersion = {1, 10, {4, 1, 2, 3, 11, 9, 24, 11, 9}};

// One controller: its memory, its mode and what it is in the middle of.
struct Controller {
  enum class Expect { lead, page, pwm, led, version };

  int index = 0;
  bool boot_loader = true;
  MotorControllers::Memory memory{};
  MotorVersion version = kDefaultVersion;
  uint16_t speed_period = 0;
  bool silent = false;
  size_t next_page = 0;
  Expect expect = Expect::lead;
  std::vector<uint8_t> collected;
  uint8_t version_number = 0;
  MotorStatus status{};

  void reset_parser() {
    expect = Expect::lead;
    collected.clear();
  }

  void power_on(const MotorControllers::Memory& firmware) {
    boot_loader = true;
    memory = firmware;
    version = kDefaultVersion;
    speed_period = 0;
    silent = false;
    next_page = 0;
    reset_parser();
    // The selection comes from the GPIO line and not from the controller, so it outlives the
    // clearing of the status.
    const bool selected = status.selected;
    status = MotorStatus{};
    status.selected = selected;
    status.boot_loader = true;
  }

  // Appends one byte per page, 120 in all, each the page's sum modulo 256. A blank page gives
  // 0xC0: 64 * 255 is 16320, and 16320 % 256 is 192.
  void send_sums(std::vector<uint8_t>& out) const {
    for (size_t page = 0; page < MotorControllers::kPageCount; ++page) {
      uint8_t sum = 0;
      for (size_t i = 0; i < MotorControllers::kPageSize; ++i) {
        sum = static_cast<uint8_t>(sum + memory[page * MotorControllers::kPageSize + i]);
      }
      out.push_back(sum);
    }
  }

  void boot_byte(uint8_t byte, std::vector<uint8_t>& out) {
    // Page data is tested before commands, because a data byte may equal any command code.
    if (expect == Expect::page) {
      collected.push_back(byte);
      if (collected.size() == MotorControllers::kPageSize) {
        if (next_page < MotorControllers::kPageCount) {
          std::memcpy(memory.data() + next_page * MotorControllers::kPageSize, collected.data(),
                      MotorControllers::kPageSize);
          ++next_page;
          ++status.pages_written;
          out.push_back(kPageWritten);
        } else {
          // A page past the last is still read in full before it is refused; otherwise its data
          // would run as commands.
          out.push_back(kPageRefused);
        }
        reset_parser();
      }
      return;
    }
    switch (byte) {
      case kCall:
        ++status.boot_calls;
        // Page writes carry no address, so a call or an erase rewinds to page 0.
        next_page = 0;
        out.push_back(kPresent);
        break;
      case kErase:
        ++status.erases;
        memory.fill(kBlank);
        next_page = 0;
        out.push_back(kEraseDone);
        break;
      case kWritePage:
        expect = Expect::page;
        collected.clear();
        break;
      case kVerify:
        ++status.verifies;
        send_sums(out);
        break;
      case kStart:
        ++status.starts;
        boot_loader = false;
        status.boot_loader = false;
        out.insert(out.end(), std::begin(kStarted), std::end(kStarted));
        break;
      default:
        break;  // not a boot-loader command
    }
  }

  // A set period wins unless it is 0; otherwise a PWM field of 300 is answered as speed 150.
  uint16_t period() const {
    return speed_period != 0 ? speed_period : MotorControllers::period_for_speed(status.pwm / 2u);
  }

  void answer_version(std::vector<uint8_t>& out) const {
    out.push_back(version.soft_major);
    out.push_back(version.soft_minor);
    // Major and minor form one number to compare: 1.6 is 262 and gets the short six-byte record,
    // 1.11 is 267 and gets all nine.
    const uint32_t soft = static_cast<uint32_t>(version.soft_major) << 8 | version.soft_minor;
    const size_t size = soft > kLongRecordAfter ? version.record.size() : kShortRecordSize;
    out.insert(out.end(), version.record.begin(), version.record.begin() + size);
  }

  // Runs one byte through the application's parser. A controller also parses commands meant for
  // another, so that it stays in step on where the next lead byte is; speed and version requests
  // are answered only by the controller they address.
  void application_byte(uint8_t byte, std::vector<uint8_t>& out, uint8_t* line_leds) {
    switch (expect) {
      case Expect::pwm:
        collected.push_back(byte);
        if (collected.size() == kPwmFrameSize) {
          // The 40 bits are three lead bits, four 9-bit fields and one low bit that is not used.
          // Controller 0 shifts by 1 + 9 * 3 = 28 and controller 3 by 1; the mask 0x1FF drops
          // whatever lies above the field.
          uint64_t bits = 0;
          for (uint8_t b : collected) {
            bits = bits << 8 | b;
          }
          // Fields from the most significant end, after the three lead bits.
          status.pwm = static_cast<uint16_t>((bits >> (1 + 9 * (3 - index))) & 0x1FF);
          ++status.frames;
          reset_parser();
        }
        return;
      case Expect::led:
        collected.push_back(byte);
        if (collected.size() == kLedCommandSize) {
          // The mask is split into five bits and three: 0x61, 0x40 gives 1 << 3 | 2, which is
          // 0x0A.
          status.leds = static_cast<uint8_t>((collected[0] & 0x1F) << 3 | collected[1] >> 5);
          *line_leds = status.leds;
          ++status.led_commands;
          reset_parser();
        }
        return;
      case Expect::version:
        // Reset first, so that a byte other than 0x40 leaves the switch and is read below as a
        // lead byte instead of being lost.
        reset_parser();
        if (byte == kVersionRequest) {
          if (version_number == index + 1) {
            answer_version(out);
          }
          return;
        }
        break;  // a new lead byte
      case Expect::lead:
      case Expect::page:
        break;
    }
    if (byte >= 0x20 && byte <= 0x3F) {
      expect = Expect::pwm;
      collected.assign(1, byte);
    } else if (byte >= 0x60 && byte <= 0x7F) {
      expect = Expect::led;
      collected.assign(1, byte);
    } else if (byte >= kSpeedRequestFirst && byte <= kSpeedRequestLast) {
      if (byte - kSpeedRequestFirst == index) {
        const uint16_t p = period();
        out.push_back(static_cast<uint8_t>(p & 0xFF));
        out.push_back(static_cast<uint8_t>(p >> 8));
        ++status.speed_answers;
      }
    } else if (byte == kStartByte) {
      ++status.start_bytes;
    } else if (byte == kCall) {
      out.push_back(kRunning);
    } else if (byte >= 0x01 && byte <= 0x0F) {
      expect = Expect::version;
      version_number = byte;
    }
  }

  // A silent controller does not parse either: its mode, counts and any half-received command stay
  // as they were.
  void receive(uint8_t byte, std::vector<uint8_t>& out, uint8_t* line_leds) {
    if (silent) {
      return;
    }
    if (boot_loader) {
      boot_byte(byte, out);
    } else {
      application_byte(byte, out, line_leds);
    }
  }
};

struct Board {
  std::once_flag started;
  int start_result = 0;
  PtyLine line;
  pthread_t thread{};

  mutable std::mutex mutex;
  std::array<Controller, MotorControllers::kCount> controllers;
  int64_t echoes_to_lose = 0;
  uint8_t line_leds = 0;
  uint64_t received = 0;

  Board() {
    for (int k = 0; k < MotorControllers::kCount; ++k) {
      controllers[static_cast<size_t>(k)].index = k;
      controllers[static_cast<size_t>(k)].power_on(MotorControllers::firmware());
    }
  }

  // Answers a batch of received bytes. For each byte the echo goes into out first, then the
  // controllers' answers in index order, so a batch gives the same output as single bytes would.
  void serve(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < count; ++i) {
        // A negative count matches neither branch, so every echo is lost and the count never runs
        // out.
        if (echoes_to_lose == 0) {
          out.push_back(bytes[i]);
        } else if (echoes_to_lose > 0) {
          --echoes_to_lose;
        }
        for (Controller& controller : controllers) {
          if (controller.status.selected) {
            controller.receive(bytes[i], out, &line_leds);
          }
        }
      }
      received += count;
    }
    // Written after the lock is released, so a slow line does not hold up the public calls or the
    // GPIO watchers.
    if (!out.empty()) {
      line.write(out.data(), out.size());
    }
  }

  void run() {
    uint8_t bytes[256];
    for (;;) {
      const ssize_t count = line.read(bytes, sizeof bytes, kReadTimeoutMs);
      if (count > 0) {
        serve(bytes, static_cast<size_t>(count));
      } else if (count < 0) {
        // A line in error: look again later rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadTimeoutMs));
      }
    }
  }

  // Only a real change resets the parser: a repeated state does not cut off a command in progress,
  // while a reselected controller never resumes an old one.
  void follow_select(int motor, GpioLine state) {
    std::lock_guard lock(mutex);
    Controller& controller = controllers[static_cast<size_t>(motor)];
    const bool selected = state.mode == 0;
    if (selected != controller.status.selected) {
      controller.status.selected = selected;
      controller.reset_parser();
    }
  }
};

Board& board() {
  static Board* made = new Board;
  return *made;
}

// Callers hold the mutex. Every number maps to some controller: a negative one to 0, and 5 to 5 %
// 4 = 1.
Controller& controller(Board& b, int motor) {
  return b.controllers[static_cast<size_t>(motor < 0 ? 0 : motor % MotorControllers::kCount)];
}

// Motor numbers 1..4 in a comma-separated list; each calls `apply` with its
// index.
template <typename Apply>
void for_each_listed(const char* variable, Apply apply) {
  const char* text = std::getenv(variable);
  if (text == nullptr) {
    return;
  }
  for (const char* c = text; *c != '\0'; ++c) {
    // Other characters are skipped, so "1,3" gives indexes 0 and 2, and "12" counts as motors 1
    // and 2.
    if (*c >= '1' && *c <= '4') {
      apply(*c - '1');
    }
  }
}

void apply_environment(MotorControllers& models) {
  if (const char* lost = std::getenv("KELVANE_SIM_MOTORS_LOST_ECHO"); lost != nullptr) {
    if (std::strcmp(lost, "all") == 0) {
      models.lose_echoes(-1);
    } else if (long count = std::strtol(lost, nullptr, 10); count > 0) {
      models.lose_echoes(count);
    }
  }
  for_each_listed("KELVANE_SIM_MOTORS_SILENT", [&](int k) { models.set_silent(k, true); });
  for_each_listed("KELVANE_SIM_MOTORS_WRONG_VERSION",
                  [&](int k) { models.set_version(k, MotorControllers::wrong_version()); });
}

int write_backup() {
  const std::filesystem::path path = board_path(kBackupPath).c_str();
  std::error_code ignored;
  // The error can be ignored here, because without the directory the file does not open and the
  // result is EIO.
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << MotorControllers::firmware_hex();
  // Closed before the test so that an error in flushing the last bytes is also reported.
  out.close();
  return out ? 0 : EIO;
}

}  // namespace

// Builds the image once; later calls return the same array. The 6000 code bytes fill pages 0 to 92
// and 48 bytes of page 93, and the rest stays 0xFF.
const MotorControllers::Memory& MotorControllers::firmware() {
  static const Memory image = [] {
    Memory m;
    m.fill(kBlank);
    // A code-like pattern that never leaves a page blank.
    for (size_t i = 0; i < kFirmwareUsed; ++i) {
      m[i] = static_cast<uint8_t>((i * 37 + (i >> 7) * 11 + 5) & 0xFF);
      if (m[i] == kBlank) {
        m[i] = 0x7E;
      }
    }
    return m;
  }();
  return image;
}

// Writes the code bytes as 375 records of 16 bytes (6000 / 16), then the end record; the blank
// rest of the memory is left out.
std::string MotorControllers::firmware_hex() {
  const Memory& m = firmware();
  std::string text;
  char line[64];
  for (size_t at = 0; at < kFirmwareUsed; at += kHexRecordBytes) {
    const size_t n = std::min(kHexRecordBytes, kFirmwareUsed - at);
    uint8_t sum = static_cast<uint8_t>(n + (at >> 8) + (at & 0xFF));
    std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n),
                  static_cast<unsigned>(at));
    text += line;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%02X", m[at + i]);
      text += line;
      sum = static_cast<uint8_t>(sum + m[at + i]);
    }
    // The two's complement makes all bytes of a record sum to 0 modulo 256; the mask turns 0x100
    // into 0 when sum is 0.
    std::snprintf(line, sizeof line, "%02X\r\n", static_cast<unsigned>((0x100 - sum) & 0xFF));
    text += line;
  }
  text += ":00000001FF\r\n";
  return text;
}

const MotorVersion& MotorControllers::default_version() {
  return kDefaultVersion;
}

const MotorVersion& MotorControllers::wrong_version() {
  return kWrongVersion;
}

uint16_t MotorControllers::period_for_speed(uint32_t speed) {
  // The program computes (57669540 / p - 1200) / 12: aim at the middle of
  // the speed's interval of quotients.
  constexpr uint32_t kScale = 57669540;
  const uint32_t s = speed > 255 ? 255 : speed;
  // Speed 0 gives 57669540 / 1206 = 47818 and speed 255 gives 57669540 / 4266 = 13518, so every
  // result fits 16 bits and none is 0. Computing back, 57669540 / 13518 is 4266, and (4266 - 1200)
  // / 12 is 255 again.
  return static_cast<uint16_t>(kScale / (1200 + 12 * s + 6));
}

int MotorControllers::start() {
  Board& b = board();
  // Runs once even when it fails: later or concurrent calls return the first result and do not try
  // again.
  std::call_once(b.started, [&] {
    if (int result = write_backup(); result != 0) {
      b.start_result = result;
      return;
    }
    if (int result = b.line.open(kLinePath); result != 0) {
      b.start_result = result;
      return;
    }
    GpioBank& gpio = gpio_bank();
    for (int k = 0; k < kCount; ++k) {
      b.follow_select(k, gpio.line(kSelectGpio[k]));
      gpio.watch(kSelectGpio[k], [&b, k](int32_t, GpioLine state) { b.follow_select(k, state); });
    }
    // Faults are in place before the thread starts, so they hold from the first byte it serves.
    // The setters lock the mutex themselves, so it must not be held here.
    apply_environment(*this);
    b.start_result = start_hardware_thread(&b.thread, [&b] { b.run(); });
  });
  return b.start_result;
}

MotorStatus MotorControllers::status(int motor) const {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  return controller(b, motor).status;
}

// A deselected or silent controller keeps its older field, so the four need not come from one
// frame.
std::array<uint16_t, MotorControllers::kCount> MotorControllers::pwm() const {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  std::array<uint16_t, kCount> fields{};
  for (int k = 0; k < kCount; ++k) {
    fields[static_cast<size_t>(k)] = b.controllers[static_cast<size_t>(k)].status.pwm;
  }
  return fields;
}

uint8_t MotorControllers::leds() const {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  return b.line_leds;
}

MotorControllers::Memory MotorControllers::memory(int motor) const {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  return controller(b, motor).memory;
}

uint64_t MotorControllers::bytes_received() const {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  return b.received;
}

void MotorControllers::set_speed_period(int motor, uint16_t period) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  controller(b, motor).speed_period = period;
}

void MotorControllers::set_version(int motor, const MotorVersion& version) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  controller(b, motor).version = version;
}

void MotorControllers::set_memory(int motor, const Memory& memory) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  controller(b, motor).memory = memory;
}

void MotorControllers::corrupt_page(int motor, size_t page) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  Controller& c = controller(b, motor);
  // The XOR always changes the byte and so the page's sum; a second call on the same page restores
  // it. Page 120 wraps to page 0.
  c.memory[(page % kPageCount) * kPageSize] ^= 0x5A;
}

void MotorControllers::lose_echoes(int64_t count) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  b.echoes_to_lose = count;
}

void MotorControllers::set_silent(int motor, bool silent) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  controller(b, motor).silent = silent;
}

// Selections and the count of received bytes carry over. Faults set from the environment are
// cleared too and not applied again.
void MotorControllers::power_cycle() {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  for (Controller& c : b.controllers) {
    c.power_on(firmware());
  }
  b.echoes_to_lose = 0;
  b.line_leds = 0;
}

MotorControllers& motor_controllers() {
  static MotorControllers models;
  return models;
}

}  // namespace sim

int sim_motors_start() {
  return sim::motor_controllers().start();
}
