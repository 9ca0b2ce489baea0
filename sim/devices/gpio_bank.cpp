/*
 * Keeps mode, output latch and external level for each GPIO line and derives the visible level
 * from them. Requests from the program and drive calls from the simulation both change a line
 * under mutex_, then let settle compare it with a snapshot, count the edge and wake interrupt
 * waiters. Watchers are called afterwards, once mutex_ is released.
 */
#include "sim/devices/gpio_bank.h"

#include "platform/drivers/gpio.h"

namespace sim {

int32_t GpioBank::level_of(const LineState& state) {
  return state.mode == kPalGpioModeInput ? state.external : state.latch;
}

int GpioBank::open(int flags) {
  int result = faults_.open_result();
  if (result == 0) {
    std::lock_guard lock(mutex_);
    open_flags_ = flags;
  }
  return result;
}

int GpioBank::ioctl(unsigned long request, void* arg) {
  if (arg == nullptr) {
    return -EFAULT;
  }
  auto* record = static_cast<pal_gpio_request_t*>(arg);
  int32_t gpio = record->gpio;
  int32_t value = record->value;
  bool changed = false;
  int result;
  {
    // A unique_lock, because an interrupt wait inside serve has to release it while it blocks.
    std::unique_lock lock(mutex_);
    result = faults_.request_result(request);
    if (result == 0) {
      result = serve(request, gpio, &value, lock);
      changed = result > 0;
      result = result > 0 ? 0 : result;
      if (result == 0 && request == kPalGpioRead) {
        record->value = value;
      }
    }
    // Logged on completion, so a blocked interrupt wait appears after the requests that were
    // served meanwhile.
    requests_.push_back({request, gpio, value, result});
    if (requests_.size() > kRequestLimit) {
      requests_.pop_front();
    }
  }
  // Must run without mutex_: notify reads the line through line(), which takes that mutex, and a
  // watcher may drive lines.
  if (changed) {
    notify(gpio);
  }
  return result;
}

// 1 when the request changed the line, 0 when it did not, or -errno.
int GpioBank::serve(unsigned long request, int32_t gpio, int32_t* value,
                    std::unique_lock<std::mutex>& lock) {
  if (!valid(gpio)) {
    return -EINVAL;
  }
  LineState& state = lines_[gpio];
  GpioLine before{state.mode, level_of(state)};
  switch (request) {
    case kPalGpioConfigure:
      if (*value != kPalGpioModeInput && *value != kPalGpioModeLow && *value != kPalGpioModeHigh) {
        return -EINVAL;
      }
      state.mode = *value;
      // Switching to input leaves the latch alone; the line then shows the external level.
      if (*value != kPalGpioModeInput) {
        state.latch = *value == kPalGpioModeHigh ? 1 : 0;
      }
      return settle(state, before) ? 1 : 0;
    case kPalGpioRead:
      *value = before.level;
      return 0;
    case kPalGpioWrite:
      // On an input the latch changes unseen, so settle reports no change and no watcher runs.
      state.latch = *value != 0 ? 1 : 0;
      return settle(state, before) ? 1 : 0;
    case kPalGpioIrqOpen:
      state.irq = true;
      state.irq_mode = *value;
      return 0;
    case kPalGpioIrqClose:
      state.irq = false;
      // A count rather than the irq flag tells waiters about the close, so they notice it even if
      // the interrupt is opened again before they wake.
      ++state.closes;
      edges_.notify_all();
      return 0;
    case kPalGpioIrqWait: {
      if (!state.irq) {
        return -EINVAL;
      }
      // Edges are compared with these starting counts, so earlier edges do not end the wait, and a
      // short pulse still does although the level is back when the thread wakes.
      const uint64_t rising = state.rising;
      const uint64_t falling = state.falling;
      const uint64_t closes = state.closes;
      const int32_t mode = state.irq_mode;
      ++state.waiting;
      edges_.wait(lock, [&] {
        bool rose = state.rising != rising;
        bool fell = state.falling != falling;
        bool edge = mode == 1 ? rose : mode == 2 ? fell : (rose || fell);
        return edge || state.closes != closes;
      });
      --state.waiting;
      // If an edge and a close both happened, the close wins.
      return state.closes != closes ? -EINTR : 0;
    }
    default:
      return -ENOTTY;
  }
}

// Call with mutex_ held. A mode change can be an edge too: an output at 0 that becomes an input
// driven to 1 counts as rising.
bool GpioBank::settle(LineState& state, const GpioLine& before) {
  int32_t level = level_of(state);
  if (level != before.level) {
    ++(level != 0 ? state.rising : state.falling);
    edges_.notify_all();
  }
  return level != before.level || state.mode != before.mode;
}

void GpioBank::notify(int32_t gpio) {
  std::lock_guard watch_lock(watch_mutex_);
  // Callbacks run from a copy, as a watcher may add or remove watchers and so change the map. The
  // recursive mutex lets a watcher drive a line and come back here on the same thread.
  std::vector<Watcher> due;
  for (auto& [id, entry] : watchers_) {
    if (entry.first == gpio) {
      due.push_back(entry.second);
    }
  }
  GpioLine now = line(gpio);
  for (Watcher& watcher : due) {
    watcher(gpio, now);
  }
}

GpioLine GpioBank::line(int32_t gpio) const {
  if (!valid(gpio)) {
    return {0, 0};
  }
  std::lock_guard lock(mutex_);
  return {lines_[gpio].mode, level_of(lines_[gpio])};
}

// On an output the level is stored but not visible until the line becomes an input.
void GpioBank::drive(int32_t gpio, int32_t level) {
  if (!valid(gpio)) {
    return;
  }
  bool changed;
  {
    std::lock_guard lock(mutex_);
    LineState& state = lines_[gpio];
    GpioLine before{state.mode, level_of(state)};
    state.external = level != 0 ? 1 : 0;
    changed = settle(state, before);
  }
  if (changed) {
    notify(gpio);
  }
}

int GpioBank::watch(int32_t gpio, Watcher watcher) {
  std::lock_guard watch_lock(watch_mutex_);
  int id = next_watch_++;
  watchers_[id] = {gpio, std::move(watcher)};
  return id;
}

// Waits for a notify running on another thread to finish. Called from inside a watcher, it does
// not stop callbacks already copied for that round.
void GpioBank::unwatch(int id) {
  std::lock_guard watch_lock(watch_mutex_);
  watchers_.erase(id);
}

bool GpioBank::irq_enabled(int32_t gpio) const {
  if (!valid(gpio)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  return lines_[gpio].irq;
}

int GpioBank::irq_waiters(int32_t gpio) const {
  if (!valid(gpio)) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  return lines_[gpio].waiting;
}

std::vector<GpioRequest> GpioBank::requests() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

void GpioBank::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int GpioBank::last_open_flags() const {
  std::lock_guard lock(mutex_);
  return open_flags_;
}

}  // namespace sim
