/*
 * Runs the serial line to the four motor controllers. motors_open_serial has to succeed before
 * anything can be exchanged: it creates the serial mutex and sets the read and write functions
 * that the transfers use. motors_transfer writes and reads the echo back, while motors_write_frame
 * only writes; both hold the serial mutex. LED commands take another path: motors_set_leds leaves
 * one in the driver record under its own mutex, and motors_take_leds appends it to a frame.
 */
#include "flight/motors/motors.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "programs/kelvane/config/config_table.h"

// The LED mutex is initialised statically and works before the line is opened; the serial mutex
// exists only while serial_mutex_created is 1. Null read and write functions make exchanges fail
// with -1.
motors_driver_t motors_driver = {
    .link = {},
    .config = {},
    .connection = {},
    .socket = {},
    .read = nullptr,
    .write = nullptr,
    .serial_mutex = {},
    .serial_mutex_created = 0,
    .ready = 0,
    .led_mutex = {PTHREAD_MUTEX_INITIALIZER},
    .led_command = {},
    .led_pending = 0,
    .info = {},
    .speeds = {kMotorsSpeedAtLoad, kMotorsSpeedAtLoad, kMotorsSpeedAtLoad, kMotorsSpeedAtLoad},
    .speed_counter = 0,
    .speed_motor = 0,
    .timeouts = kMotorsTimeouts,
};

namespace {

// The echo is read back in pieces of this size.
constexpr int32_t kEchoChunk = 64;
constexpr size_t kVersionTextSize = kConfigStringSize;

using config_setter_t = int (*)(const char*);
struct version_setters_t {
  config_setter_t soft;
  config_setter_t hard;
  config_setter_t supplier;
};
constexpr std::array<version_setters_t, kMotorCount> kVersionSetters = {{
    {config_set_motor1_soft, config_set_motor1_hard, config_set_motor1_supplier},
    {config_set_motor2_soft, config_set_motor2_hard, config_set_motor2_supplier},
    {config_set_motor3_soft, config_set_motor3_hard, config_set_motor3_supplier},
    {config_set_motor4_soft, config_set_motor4_hard, config_set_motor4_supplier},
}};

void store_pair(config_setter_t setter, uint8_t major, uint8_t minor) {
  char text[kVersionTextSize];
  std::snprintf(text, sizeof text, "%d.%d", major, minor);
  setter(text);
}

// 0 for a result of the link that succeeded (only its low 16 bits carry
// the error), else the result.
int link_error(int result) {
  return vp_com_succeeded(result) ? 0 : result;
}

}  // namespace

int motors_open_serial() {
  motors_driver_t& d = motors_driver;
  // Opening again closes first, which destroys the serial mutex too, so the block below creates it
  // anew.
  if (d.link.init_count > 0) {
    motors_close_serial();
  }
  if (d.serial_mutex_created == 0) {
    if (sup_mutex_init(&d.serial_mutex, 0) != 0) {
      return -1;
    }
    d.serial_mutex_created = 1;
  }
  d.link = vp_com_t{};
  d.link.type = kVpComSerial;
  // Each later step runs only while error is 0, so the first failure is the one returned. The
  // mutex stays created then.
  int error = link_error(vp_com_init(&d.link));
  d.config = vp_com_serial_config_t{};
  std::snprintf(d.config.device, sizeof d.config.device, "%s", kMotorsDevice);
  d.config.speed = kMotorsTermiosSpeed;
  d.config.sync_speed = kMotorsTermiosSpeed;
  d.config.sync = 0;
  d.config.blocking = 1;
  if (error == 0) {
    error = link_error(vp_com_local_config(&d.link, &d.config));
  }
  if (error == 0) {
    d.connection = vp_com_connection_t{};
    error = link_error(vp_com_connect(&d.link, &d.connection, 1));
  }
  if (error == 0) {
    d.socket = vp_com_socket_t{};
    vp_com_read_t read = nullptr;
    vp_com_write_t write = nullptr;
    error = link_error(vp_com_open_socket(&d.link, &d.socket, &read, &write));
    if (error == 0) {
      d.read = read;
      d.write = write;
    }
  }
  return error;
}

int motors_close_serial() {
  motors_driver_t& d = motors_driver;
  d.read = nullptr;
  d.write = nullptr;
  vp_com_close_socket(&d.link, &d.socket);
  vp_com_disconnect(&d.link);
  vp_com_shutdown(&d.link);
  if (d.serial_mutex_created == 0) {
    return -1;
  }
  d.serial_mutex_created = 0;
  return sup_mutex_destroy(&d.serial_mutex) == 0 ? 0 : -1;
}

// Counts on the steady clock, which changes of the system time do not move; a timeout of 0 gives
// the present moment.
uint64_t motors_deadline_ms(uint32_t timeout_ms) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(now.count()) + timeout_ms;
}

// Gathers an answer that may arrive in parts: for 5 bytes, reads of 2 and 3 fill the buffer one
// after the other. *count holds the wanted size on entry and the received size on return, also
// after a time-out; only a failed argument check leaves it alone.
int motors_read_answer(vp_com_socket_t* socket, uint8_t* buffer, int32_t* count,
                       uint64_t deadline_ms) {
  if (socket == nullptr || buffer == nullptr || count == nullptr || *count < 0) {
    return -1;
  }
  const int32_t wanted = *count;
  int32_t received = 0;
  int result = 0;
  while (received < wanted) {
    const vp_com_read_t read = motors_driver.read;
    if (read == nullptr) {
      result = -1;
      break;
    }
    const uint64_t now = motors_deadline_ms(0);
    // Taken afresh each round, so all parts share one deadline. Past it the wait is 0, which still
    // accepts bytes that have already arrived, and the unsigned difference cannot wrap.
    const int wait = deadline_ms > now ? static_cast<int>(deadline_ms - now) : 0;
    pollfd ready{socket->fd, POLLIN, 0};
    const int polled = board_poll(&ready, 1, wait);
    // A signal only interrupted the wait; the next round polls for the time that is left.
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0 || (ready.revents & POLLIN) == 0) {
      result = -1;
      break;
    }
    int32_t length = wanted - received;
    const int status = read(socket, buffer + received, &length);
    if (!vp_com_succeeded(status)) {
      result = status;
      break;
    }
    // Readable yet nothing to read: the line has gone.
    if (length <= 0 || length > wanted - received) {
      result = -1;
      break;
    }
    received += length;
  }
  *count = received;
  return result;
}

// Counts the echo but does not compare it with the request. The mutex is held until the echo is in
// or has failed, so no other locked write gets between. *count changes only when reading the echo
// fails, to the bytes received.
int motors_transfer(vp_com_socket_t* socket, const uint8_t* request, int32_t* count,
                    const uint32_t* timeout_ms) {
  motors_driver_t& d = motors_driver;
  if (socket == nullptr || request == nullptr || count == nullptr || *count < 0 ||
      d.serial_mutex_created == 0 || sup_mutex_lock(&d.serial_mutex) != 0) {
    return -1;
  }
  // Taken after the lock, so time spent waiting for it does not shorten the exchange.
  const uint64_t deadline =
      motors_deadline_ms(timeout_ms != nullptr ? *timeout_ms : d.timeouts.answer_ms);
  int write_result = -1;
  if (const vp_com_write_t write = d.write; write != nullptr) {
    int32_t length = *count;
    write_result = write(socket, request, &length);
    write_result = vp_com_succeeded(write_result) ? 0 : write_result;
  }
  const int32_t wanted = *count;
  int32_t received = 0;
  int read_result = 0;
  uint8_t echo[kEchoChunk];
  while (received < wanted && read_result == 0) {
    int32_t piece = wanted - received < kEchoChunk ? wanted - received : kEchoChunk;
    read_result = motors_read_answer(socket, echo, &piece, deadline);
    received += piece;
  }
  sup_mutex_unlock(&d.serial_mutex);
  if (read_result != 0) {
    *count = received;
  }
  if (write_result != 0) {
    return write_result;
  }
  return read_result == 0 ? 0 : -1;
}

uint32_t motors_pwm_field(int32_t command) {
  if (command < 0) {
    return 0;
  }
  // Compared before doubling so that a huge command cannot overflow.
  if (command > static_cast<int32_t>(kMotorsPwmFieldMax / 2)) {
    return kMotorsPwmFieldMax;
  }
  return static_cast<uint32_t>(command) * 2;
}

void motors_encode_pwm(const uint32_t* fields, uint8_t* frame) {
  // 40 bits: 001, four 9-bit fields, one 0.
  uint64_t bits = 1;
  // The leading 1 moves up by 36 bits here and by 1 more below, to bit 37, so four zero fields
  // encode as 0x20 followed by four zero bytes.
  for (int i = 0; i < kMotorCount; ++i) {
    bits = (bits << 9) | (fields[i] & kMotorsPwmFieldMax);
  }
  bits <<= 1;
  for (size_t i = 0; i < kMotorsPwmFrameSize; ++i) {
    frame[i] = static_cast<uint8_t>(bits >> (8 * (kMotorsPwmFrameSize - 1 - i)));
  }
}

// The 8 bits straddle the two bytes: the upper five go to the low end of the first, the lower
// three to the top of the second. Mask 0xA5 puts 0x14 beside the lead bits and makes the second
// byte 0xA0.
void motors_encode_leds(uint32_t mask, uint8_t* command) {
  const uint8_t m = static_cast<uint8_t>(mask);
  command[0] = static_cast<uint8_t>(kMotorsLedLead | (m >> 3));
  command[1] = static_cast<uint8_t>((m << 5) & 0xE0);
}

// The frame needs kMotorsLedCommandSize free bytes behind length; the result is the length to
// send.
size_t motors_take_leds(uint8_t* frame, size_t length) {
  motors_driver_t& d = motors_driver;
  // Does not wait: when another thread holds the mutex the frame goes without a command, and a
  // pending one is left for a later frame.
  if (sup_mutex_trylock(&d.led_mutex) != 0) {
    return length;
  }
  if (d.led_pending != 0) {
    frame[length] = d.led_command[0];
    frame[length + 1] = d.led_command[1];
    length += kMotorsLedCommandSize;
  }
  d.led_pending = 0;
  sup_mutex_unlock(&d.led_mutex);
  return length;
}

uint32_t motors_speed_from_period(uint16_t period) {
  // A period of 0 would divide by zero; it counts as the top speed.
  if (period == 0) {
    return kMotorsSpeedMax;
  }
  const uint32_t speed =
      (kMotorsSpeedPeriodScale / period - kMotorsSpeedOffset) / kMotorsSpeedDivisor;
  return speed > kMotorsSpeedMax ? kMotorsSpeedMax : speed;
}

// Leaves the echo unread, unlike motors_transfer, so it stays in the input until read or flushed.
int motors_write_frame(const uint8_t* frame, size_t length) {
  motors_driver_t& d = motors_driver;
  if (d.serial_mutex_created == 0 || sup_mutex_lock(&d.serial_mutex) != 0) {
    return -1;
  }
  int result = -1;
  if (const vp_com_write_t write = d.write; write != nullptr) {
    int32_t count = static_cast<int32_t>(length);
    result = write(&d.socket, frame, &count);
    result = vp_com_succeeded(result) ? 0 : result;
  }
  sup_mutex_unlock(&d.serial_mutex);
  return result;
}

int motors_flush_input() {
  return board_ioctl(motors_driver.socket.fd, TCFLSH, static_cast<unsigned long>(TCIFLUSH));
}

int motors_send_zero_pwm() {
  constexpr int32_t kZero[kMotorCount] = {0, 0, 0, 0};
  motors_send_pwm(kZero);
  return 0;
}

int motors_send_start() {
  if (motors_driver.ready.load() == 1) {
    uint8_t start[kMotorsStartCount];
    std::memset(start, kMotorsStartByte, sizeof start);
    int32_t count = static_cast<int32_t>(sizeof start);
    motors_transfer(&motors_driver.socket, start, &count, nullptr);
  }
  return 0;
}

void motors_set_leds(uint32_t mask) {
  motors_driver_t& d = motors_driver;
  if (d.ready.load() != 1 || sup_mutex_lock(&d.led_mutex) != 0) {
    return;
  }
  // A newer mask overwrites one that no frame has taken yet, so only the latest is sent.
  motors_encode_leds(mask, d.led_command);
  d.led_pending = 1;
  sup_mutex_unlock(&d.led_mutex);
}

// Expects info[k] to be filled already; k counts from 0, so 0 goes to the entries of motor 1, and
// a k out of range is ignored.
void motors_store_versions(int32_t k) {
  if (k < 0 || k >= kMotorCount) {
    return;
  }
  const blc_info_t& info = motors_driver.info[k];
  const version_setters_t& set = kVersionSetters[static_cast<size_t>(k)];
  store_pair(set.soft, info.soft_major, info.soft_minor);
  store_pair(set.hard, info.hard_major, info.hard_minor);
  store_pair(set.supplier, info.supplier[0], info.supplier[1]);
}
