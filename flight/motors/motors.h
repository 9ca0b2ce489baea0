// The four motor controllers' run-time protocol on their shared serial line
// "/dev/ttyPA1": the PWM frame of every control cycle, the LED command that
// rides in it, the speed request of every 25th frame and the start bytes.
// The line echoes every byte the program sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/com/vp_com.h"
#include "platform/com/vp_com_serial.h"
#include "platform/com/vp_com_socket.h"
#include "platform/os/sup_mutex.h"

inline constexpr int kMotorCount = 4;
inline constexpr char kMotorsDevice[] = "/dev/ttyPA1";
inline constexpr int32_t kMotorsTermiosSpeed = 4098;  // B115200

// PWM frame: 3 lead bits 001, then four 9-bit fields, most significant bit
// first, and one spare zero bit.
inline constexpr size_t kMotorsPwmFrameSize = 5;
inline constexpr uint8_t kMotorsPwmLead = 0x20;
inline constexpr uint32_t kMotorsPwmFieldMax = 511;
inline constexpr size_t kMotorsLedCommandSize = 2;
inline constexpr uint8_t kMotorsLedLead = 0x60;
// The longest frame: PWM, LED command and speed request.
inline constexpr size_t kMotorsFrameMax = kMotorsPwmFrameSize + kMotorsLedCommandSize + 1;

// Every 25th frame asks one controller for its speed; it answers with a
// 16-bit little-endian period.
inline constexpr uint32_t kMotorsSpeedRequestPeriod = 25;
inline constexpr uint8_t kMotorsSpeedRequestBase = 0x88;  // | motor number 1..4
inline constexpr size_t kMotorsSpeedAnswerSize = 2;
inline constexpr uint32_t kMotorsSpeedMax = 255;
inline constexpr uint32_t kMotorsSpeedAtLoad = 255;
// speed = (kMotorsSpeedPeriodScale / period - kMotorsSpeedOffset) / kMotorsSpeedDivisor
inline constexpr uint32_t kMotorsSpeedPeriodScale = 57669540;
inline constexpr uint32_t kMotorsSpeedOffset = 1200;
inline constexpr uint32_t kMotorsSpeedDivisor = 12;

// Six of these make the controllers accept commands again.
inline constexpr uint8_t kMotorsStartByte = 0xA0;
inline constexpr size_t kMotorsStartCount = 6;

// Waits for bytes from the controllers, ms. The program may widen them (a
// slow host); the board uses the defaults.
struct motors_timeouts_t {
  uint32_t answer_ms;  // echo of a transfer without its own wait, boot-loader answers
  uint32_t start_ms;   // the application's answer to the start command
  uint32_t speed_ms;   // echo and answer of a speed request, together
};
inline constexpr motors_timeouts_t kMotorsTimeouts = {1000, 100, 20};

// One controller's version record, filled from its answers: the answer
// bytes in this order, then the state the program keeps.
inline constexpr int32_t kBlcStateNoAnswer = 0;
inline constexpr int32_t kBlcStateStarted = 1;
inline constexpr int32_t kBlcStateVersionRead = 2;
struct blc_info_t {
  uint8_t hard_major;
  uint8_t hard_minor;
  uint8_t supplier[2];
  uint8_t lot[2];   // shown as "%02d/%02d"
  uint8_t fvt1[3];  // test date, shown as "%02d/%02d/%02d"
  uint8_t soft_major;
  uint8_t soft_minor;
  int32_t state;
};

// The driver's state, one record for the process. Every program's PWM
// sender and boot sequence works on it.
struct motors_driver_t {
  vp_com_t link;
  vp_com_serial_config_t config;
  vp_com_connection_t connection;
  vp_com_socket_t socket;
  vp_com_read_t read;        // NULL while the line is closed
  vp_com_write_t write;      // NULL while the line is closed
  sup_mutex_t serial_mutex;  // every write and every transfer
  int32_t serial_mutex_created;
  // 1 once every controller runs and agrees; nothing is sent before.
  std::atomic<int32_t> ready;
  sup_mutex_t led_mutex;
  uint8_t led_command[kMotorsLedCommandSize];
  int32_t led_pending;
  blc_info_t info[kMotorCount];
  uint32_t speeds[kMotorCount];  // last measured speed per motor, 0..255
  uint32_t speed_counter;        // frames since the last speed request
  uint8_t speed_motor;           // index of the next motor asked, 0..3
  motors_timeouts_t timeouts;
};
extern motors_driver_t motors_driver;

// Opens the line: 0, the first error of the link, or -1 when the serial
// mutex cannot be created. A line already open is closed first.
int motors_open_serial();
// -1 when the serial mutex cannot be destroyed.
int motors_close_serial();

// Writes *count bytes, then reads as many back (the echo, discarded) within
// *timeout_ms (NULL: the driver's answer wait, 1 s unless widened). 0;
// -1 when the echo is incomplete (*count := bytes received) or the serial
// mutex cannot be taken; the write's error when the write failed.
int motors_transfer(vp_com_socket_t* socket, const uint8_t* request, int32_t* count,
                    const uint32_t* timeout_ms);

// One PWM frame from four motor commands (PWM units, normally 0..255). 0 when
// sent, -1 when the line is not ready or on a failure (the control step
// then complains).
int motors_send_pwm(const int32_t* commands);
int motors_send_zero_pwm();
// The six start bytes, when the line is ready; returns 0.
int motors_send_start();
// Hands an LED mask (8 bits used) to the next PWM frame, when the line is
// ready.
void motors_set_leds(uint32_t mask);
// GENERAL:motor<k+1>_soft, _hard and _supplier as "%d.%d" from the version
// record of motor k (0..3).
void motors_store_versions(int32_t k);

// Pieces of the frames, shared by every program's sender.
// The 9-bit field of a command: 0 below 0, else min(2 * v, 511).
uint32_t motors_pwm_field(int32_t command);
void motors_encode_pwm(const uint32_t* fields, uint8_t* frame);
void motors_encode_leds(uint32_t mask, uint8_t* command);
// Appends a pending LED command to a frame of `length` bytes when the LED
// mutex is free at once (else it waits for a later frame); the new length.
size_t motors_take_leds(uint8_t* frame, size_t length);
// The speed of a period answer (not 0), limited to 255. A quotient below the
// offset wraps in 32 bits and so reads as full speed.
uint32_t motors_speed_from_period(uint16_t period);
// Writes a frame under the serial mutex without reading the echo: 0, -1
// when the mutex cannot be taken, or the write's error.
int motors_write_frame(const uint8_t* frame, size_t length);
// Drops what the line holds for the program.
int motors_flush_input();

// A monotonic deadline timeout_ms from now, for motors_read_answer.
uint64_t motors_deadline_ms(uint32_t timeout_ms);
// Reads *count bytes before the deadline. 0 when all came; -1 on time-out
// or a closed line (*count := bytes received); the read's error otherwise.
int motors_read_answer(vp_com_socket_t* socket, uint8_t* buffer, int32_t* count,
                       uint64_t deadline_ms);
