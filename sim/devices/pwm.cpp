/*
 * Simulates the PWM driver by keeping the settings of accepted requests and logging each ioctl
 * with its result. The fault plan is consulted first, then the argument, and state_ changes only
 * if both leave the result at 0. The log keeps refused requests too, so requests() shows what was
 * tried and state() what took effect.
 */
#include "sim/devices/pwm.h"

namespace sim {

int Pwm::open(int flags) {
  int result = faults_.open_result();
  if (result == 0) {
    std::lock_guard lock(mutex_);
    open_flags_ = flags;
  }
  return result;
}

int Pwm::ioctl(unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  bool takes_value =
      request == kRequestChannel || request == kSetFrequency || request == kSetDutyCycle;
  PwmRequest recorded{request, takes_value, 0, faults_.request_result(request)};
  // A planned fault wins over the missing pointer, so -EFAULT is set only where the plan gave 0.
  if (takes_value && arg == nullptr && recorded.result == 0) {
    recorded.result = -EFAULT;
  }
  if (takes_value && arg != nullptr) {
    recorded.value = *static_cast<const uint32_t*>(arg);
  }
  if (recorded.result == 0) {
    switch (request) {
      case kRequestChannel:
        state_.requested = true;
        state_.channel = recorded.value;
        break;
      case kSetFrequency:
        state_.frequency_hz = recorded.value;
        break;
      case kSetDutyCycle:
        state_.duty_cycle = recorded.value;
        break;
      case kStart:
        state_.running = true;
        break;
      default:
        // An unknown code is still logged below, with has_value false.
        recorded.result = -ENOTTY;
        break;
    }
  }
  requests_.push_back(recorded);
  return recorded.result;
}

Pwm::State Pwm::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<PwmRequest> Pwm::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Pwm::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int Pwm::last_open_flags() const {
  std::lock_guard lock(mutex_);
  return open_flags_;
}

}  // namespace sim
