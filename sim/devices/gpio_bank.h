// The board's GPIO bank behind "/dev/gpio": a mode and a level per line, line
// interrupts, and a C++ side through which the other simulated parts read
// and drive the lines and watch them change.
//
// Modes: 0 input (the level is what the hardware drives), 1 output low,
// 2 output high. A write sets the output latch (seen while the line is an
// output). An interrupt wait returns at the line's next edge: rising for
// interrupt mode 1, falling for mode 2, either for any other mode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "board/sim/sim_device.h"
#include "sim/devices/fault_plan.h"

namespace sim {

struct GpioLine {
  int32_t mode;
  int32_t level;
  bool operator==(const GpioLine&) const = default;
};

// One request as the program made it, recorded when it completed: for a
// read, `value` is the level given back.
struct GpioRequest {
  unsigned long code;
  int32_t gpio;
  int32_t value;
  int result;  // 0 or -errno
  bool operator==(const GpioRequest&) const = default;
};

class GpioBank : public Device {
 public:
  static constexpr int32_t kLineCount = 192;
  // Called after a line's mode or level changed, on the thread that changed
  // it; a watcher may drive lines itself.
  using Watcher = std::function<void(int32_t gpio, GpioLine line)>;

  int open(int flags) override;
  int ioctl(unsigned long request, void* arg) override;

  GpioLine line(int32_t gpio) const;
  int32_t level(int32_t gpio) const { return line(gpio).level; }
  int32_t mode(int32_t gpio) const { return line(gpio).mode; }
  // The level the hardware puts on a line (read while the line is an input).
  void drive(int32_t gpio, int32_t level);
  int watch(int32_t gpio, Watcher watcher);
  void unwatch(int id);
  bool irq_enabled(int32_t gpio) const;
  // Threads blocked in an interrupt wait on the line.
  int irq_waiters(int32_t gpio) const;

  std::vector<GpioRequest> requests() const;
  void clear_requests();
  int last_open_flags() const;
  FaultPlan& faults() { return faults_; }

 private:
  struct LineState {
    int32_t mode = 0;
    int32_t latch = 0;
    int32_t external = 0;
    bool irq = false;
    int32_t irq_mode = 0;
    uint64_t rising = 0;
    uint64_t falling = 0;
    uint64_t closes = 0;
    int waiting = 0;
  };

  // The oldest requests are forgotten past this many (a flight reads lines
  // every cycle).
  static constexpr size_t kRequestLimit = 100000;

  static bool valid(int32_t gpio) { return gpio >= 0 && gpio < kLineCount; }
  static int32_t level_of(const LineState& state);
  int serve(unsigned long request, int32_t gpio, int32_t* value,
            std::unique_lock<std::mutex>& lock);
  // Counts the edge a change made; true when mode or level changed.
  bool settle(LineState& state, const GpioLine& before);
  void notify(int32_t gpio);

  mutable std::mutex mutex_;
  std::condition_variable edges_;
  LineState lines_[kLineCount];
  std::deque<GpioRequest> requests_;
  int open_flags_ = -1;
  FaultPlan faults_;

  std::recursive_mutex watch_mutex_;
  std::map<int, std::pair<int32_t, Watcher>> watchers_;
  int next_watch_ = 1;
};

}  // namespace sim
