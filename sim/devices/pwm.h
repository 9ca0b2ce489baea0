// The board's PWM driver behind "/dev/pwm" (the camera clock): a channel is
// requested, given a frequency in Hz and a duty cycle, then started. Each
// request but start passes a pointer to a 32-bit value.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "board/sim/sim_device.h"
#include "sim/devices/fault_plan.h"

namespace sim {

struct PwmRequest {
  unsigned long code;
  bool has_value;
  uint32_t value;
  int result;
  bool operator==(const PwmRequest&) const = default;
};

class Pwm : public Device {
 public:
  static constexpr unsigned long kRequestChannel = 0x40047001;
  static constexpr unsigned long kSetFrequency = 0x40047005;
  static constexpr unsigned long kSetDutyCycle = 0x40047007;
  static constexpr unsigned long kStart = 0x7003;

  int open(int flags) override;
  int ioctl(unsigned long request, void* arg) override;

  struct State {
    bool requested;
    uint32_t channel;
    uint32_t frequency_hz;
    uint32_t duty_cycle;
    bool running;
  };
  State state() const;
  std::vector<PwmRequest> requests() const;
  void clear_requests();
  int last_open_flags() const;
  FaultPlan& faults() { return faults_; }

 private:
  mutable std::mutex mutex_;
  State state_{false, 0, 0, 0, false};
  std::vector<PwmRequest> requests_;
  int open_flags_ = -1;
  FaultPlan faults_;
};

}  // namespace sim
