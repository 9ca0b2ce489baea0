// The flight program's PWM sender: one frame per control cycle, and every
// 25th frame a speed request to the next controller in turn.
#include <array>

#include "flight/motors/motors.h"
#include "flight/navdata/navdata.h"

namespace {

int request_speed(uint8_t* frame, size_t length) {
  motors_driver_t& d = motors_driver;
  const uint8_t motor = d.speed_motor;
  // Index 2 asks motor 3 with 0x8B. length is at most 7 here, so the byte fits the 8-byte frame.
  frame[length++] = static_cast<uint8_t>(kMotorsSpeedRequestBase | (motor + 1));
  // Only this frame's echo and the answer may be read: older echoes go.
  motors_flush_input();
  const uint32_t budget = d.timeouts.speed_ms;
  // Taken before the transfer, so echo and answer share one wait: after 5 ms of echo, 15 of the
  // default 20 ms remain.
  const uint64_t deadline = motors_deadline_ms(budget);
  int32_t count = static_cast<int32_t>(length);
  motors_transfer(&d.socket, frame, &count, &budget);

  std::array<uint8_t, kMotorsSpeedAnswerSize> answer{};
  int32_t received = static_cast<int32_t>(answer.size());
  const int result = motors_read_answer(&d.socket, answer.data(), &received, deadline);
  if (result == 0) {
    const auto period = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
    // Zero cannot serve as a divisor, so the last speed stays, as it does after a failed read.
    // Bytes 0x98 0x3A give period 15000, which reads as speed 220.
    if (period != 0) {
      d.speeds[motor] = motors_speed_from_period(period);
    }
  }
  navdata_set_motor_speeds(static_cast<uint8_t>(d.speeds[0]), static_cast<uint8_t>(d.speeds[1]),
                           static_cast<uint8_t>(d.speeds[2]), static_cast<uint8_t>(d.speeds[3]));
  // The turn passes on even when no answer came, so a silent controller does not hold up the
  // others; each is asked once in 100 frames.
  d.speed_motor = static_cast<uint8_t>((motor + 1) % kMotorCount);
  d.speed_counter = 0;
  return result;
}

}  // namespace

int motors_send_pwm(const int32_t* commands) {
  motors_driver_t& d = motors_driver;
  if (d.ready.load() != 1 || commands == nullptr) {
    navdata_set_motor_pwm(0, 0, 0, 0);
    return -1;
  }
  std::array<uint32_t, kMotorCount> fields{};
  for (int i = 0; i < kMotorCount; ++i) {
    fields[static_cast<size_t>(i)] = motors_pwm_field(commands[i]);
  }
  std::array<uint8_t, kMotorsFrameMax> frame{};
  motors_encode_pwm(fields.data(), frame.data());
  size_t length = motors_take_leds(frame.data(), kMotorsPwmFrameSize);

  int result;
  d.speed_counter++;
  if (d.speed_counter != kMotorsSpeedRequestPeriod) {
    result = motors_write_frame(frame.data(), length);
  } else {
    result = request_speed(frame.data(), length);
  }
  // Halving undoes the doubling in the field and keeps its limits: command 100 gives 200 and then
  // 100, 300 gives 511 and then 255, -5 gives 0.
  navdata_set_motor_pwm(static_cast<uint8_t>(fields[0] / 2), static_cast<uint8_t>(fields[1] / 2),
                        static_cast<uint8_t>(fields[2] / 2), static_cast<uint8_t>(fields[3] / 2));
  return result;
}
