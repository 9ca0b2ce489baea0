// The board's button input device "/dev/input/event0" (evdev version
// 0x10000, key events): presses and releases injected by the simulated
// board or a test come out as `struct input_event` of this process's own
// layout, each followed by a report. While the key repeat is on (the
// kernel's default 250 ms delay, 33 ms period) a held key also gives
// autorepeat events (value 2).
#pragma once

#include <linux/input.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "board/sim/sim_device.h"
#include "sim/devices/fault_plan.h"

namespace sim {

// An ioctl as the program made it: the repeat setting carries its two values.
struct InputRequest {
  unsigned long code;
  std::vector<int> values;
  int result;
  bool operator==(const InputRequest&) const = default;
};

class ButtonInput : public Device {
 public:
  static constexpr int kVersion = 0x10000;
  static constexpr size_t kQueueLimit = 256;  // the oldest events are lost past this

  int open(int flags) override;
  int close() override;
  ssize_t read(void* buffer, size_t size) override;
  int ioctl(unsigned long request, void* arg) override;
  short poll(short events) override;

  void press(uint16_t code);
  void release(uint16_t code);
  // Any event, as a driver would get it (no report added).
  void inject(uint16_t type, uint16_t code, int32_t value);

  // Faults: the version reported, the event types offered (a bit per
  // EV_ type), reads that fail, the next read cut to `bytes`.
  void set_version(int version);
  void set_event_types(uint32_t types);
  void fail_reads(int error);
  void cut_next_read(size_t bytes);
  // The device is gone: poll reports a hang-up and reads fail with ENODEV.
  void hang_up();
  FaultPlan& faults() { return faults_; }

  std::vector<InputRequest> requests() const;
  void clear_requests();
  int last_open_flags() const;
  int open_count() const;
  size_t queued() const;
  // Repeat delay and period in ms.
  std::pair<int, int> repeat() const;

 private:
  using clock = std::chrono::steady_clock;

  void push(uint16_t type, uint16_t code, int32_t value);
  void add_autorepeats(clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::deque<input_event> queue_;
  std::map<uint16_t, clock::time_point> held_;  // key, time of its next autorepeat
  int repeat_delay_ms_ = 250;
  int repeat_period_ms_ = 33;
  int version_ = kVersion;
  uint32_t event_types_ = (1U << EV_SYN) | (1U << EV_KEY) | (1U << EV_REP);
  int read_error_ = 0;
  size_t cut_bytes_ = 0;
  bool cut_next_ = false;
  bool gone_ = false;
  int open_flags_ = -1;
  int opens_ = 0;
  std::vector<InputRequest> requests_;
  FaultPlan faults_;
};

}  // namespace sim
