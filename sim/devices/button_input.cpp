/*
 * Simulates an evdev button: presses, releases and injected events go into one bounded queue,
 * which read drains as whole input_event records. Autorepeats come from no thread or timer; read
 * and poll work out which are due from the deadlines in held_ and queue them at that moment.
 * Faults set beforehand shape what open, read and ioctl answer, and ioctl logs its requests with
 * their results. One mutex guards this state, while the fault plan has a lock of its own.
 */
#include "sim/devices/button_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace sim {

namespace {

// EVIOCGBIT encodes the caller's buffer length in the request number, so these bits must be masked
// out before comparing.
constexpr unsigned long kSizeField = static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT;
constexpr int kBitsPerLong = static_cast<int>(sizeof(unsigned long) * CHAR_BIT);
// How long a blocking reader sleeps before it looks for autorepeats again.
constexpr auto kBlockingSlice = std::chrono::milliseconds(10);

// Matches the event type query for any buffer length; EVIOCGBIT(0, 4) and EVIOCGBIT(0, 8) are both
// accepted.
bool is_type_bits_request(unsigned long request) {
  return (request & ~kSizeField) == (static_cast<unsigned long>(EVIOCGBIT(0, 0)) & ~kSizeField);
}

}  // namespace

// A failed open leaves the flags and the open count as they were.
int ButtonInput::open(int flags) {
  int result = faults_.open_result();
  if (result != 0) {
    return result;
  }
  std::lock_guard lock(mutex_);
  open_flags_ = flags;
  ++opens_;
  return 0;
}

int ButtonInput::close() {
  std::lock_guard lock(mutex_);
  opens_ = std::max(0, opens_ - 1);
  return 0;
}

// The caller must hold mutex_, since the queue is changed here without locking.
void ButtonInput::push(uint16_t type, uint16_t code, int32_t value) {
  timeval now{};
  gettimeofday(&now, nullptr);
  input_event event{};
  event.input_event_sec = now.tv_sec;
  event.input_event_usec = now.tv_usec;
  event.type = type;
  event.code = code;
  event.value = value;
  queue_.push_back(event);
  // The 257th event pushes out the first, so a reader that falls behind may find a report whose
  // key event is gone.
  if (queue_.size() > kQueueLimit) {
    queue_.pop_front();
  }
  readable_.notify_all();
}

// Call with mutex_ held. Deadlines advance by whole periods from the previous deadline, not from
// now, so late calls catch up. With a 250 ms delay and 33 ms period, a call 320 ms after the press
// queues repeats for 250, 283 and 316 and leaves 349 as the next.
void ButtonInput::add_autorepeats(clock::time_point now) {
  // A period of zero would never move the deadline forward, so it counts as no repeat.
  if ((event_types_ & (1U << EV_REP)) == 0 || repeat_period_ms_ <= 0) {
    return;
  }
  const auto period = std::chrono::milliseconds(repeat_period_ms_);
  for (auto& [code, next] : held_) {
    for (size_t added = 0; next <= now && added < kQueueLimit; ++added) {
      push(EV_KEY, code, 2);
      push(EV_SYN, SYN_REPORT, 0);
      next += period;
    }
  }
}

ssize_t ButtonInput::read(void* buffer, size_t size) {
  std::unique_lock lock(mutex_);
  if (gone_) {
    return -ENODEV;
  }
  if (read_error_ != 0) {
    return -read_error_;
  }
  if (size < sizeof(input_event)) {
    return -EINVAL;
  }
  add_autorepeats(clock::now());
  // A push wakes the wait, but a due autorepeat is queued by nobody until someone looks, hence the
  // short slices. The wait releases mutex_ so that press and inject can get in.
  while (queue_.empty()) {
    if ((open_flags_ & O_NONBLOCK) != 0) {
      return -EAGAIN;
    }
    readable_.wait_for(lock, kBlockingSlice);
    add_autorepeats(clock::now());
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // The cut is used up only once an event is there. The whole event leaves the queue even if 10
  // bytes of it were copied, so its remainder is lost to the next read.
  if (cut_next_) {
    cut_next_ = false;
    size_t bytes = std::min(cut_bytes_, sizeof(input_event));
    std::memcpy(out, &queue_.front(), bytes);
    queue_.pop_front();
    return static_cast<ssize_t>(bytes);
  }
  size_t copied = 0;
  // Only whole events are copied: with 24-byte events a 60-byte buffer takes two and the answer is
  // 48.
  while (!queue_.empty() && size - copied >= sizeof(input_event)) {
    std::memcpy(out + copied, &queue_.front(), sizeof(input_event));
    queue_.pop_front();
    copied += sizeof(input_event);
  }
  return static_cast<ssize_t>(copied);
}

int ButtonInput::ioctl(unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  InputRequest recorded{request, {}, faults_.request_result(request)};
  // A reference into the record, so each branch below sets the logged result and the returned one
  // together.
  int& result = recorded.result;
  if (result == 0 && arg == nullptr) {
    result = -EFAULT;
  }
  if (result != 0) {
    requests_.push_back(recorded);
    return result;
  }
  if (request == static_cast<unsigned long>(EVIOCGVERSION)) {
    *static_cast<int*>(arg) = version_;
    recorded.values = {version_};
  } else if (is_type_bits_request(request)) {
    unsigned long bits[(EV_MAX + kBitsPerLong) / kBitsPerLong] = {};
    for (int type = 0; type < 32; ++type) {
      if ((event_types_ & (1U << type)) != 0) {
        bits[type / kBitsPerLong] |= 1UL << (type % kBitsPerLong);
      }
    }
    // Answers the bytes copied, at most the size of the bit array, while the log keeps the length
    // asked for.
    size_t length = std::min<size_t>(_IOC_SIZE(request), sizeof bits);
    std::memcpy(arg, bits, length);
    recorded.values = {static_cast<int>(_IOC_SIZE(request))};
    result = static_cast<int>(length);
  } else if (request == static_cast<unsigned long>(EVIOCSREP)) {
    const auto* values = static_cast<const unsigned int*>(arg);
    recorded.values = {static_cast<int>(values[0]), static_cast<int>(values[1])};
    if ((event_types_ & (1U << EV_REP)) == 0) {
      result = -ENOSYS;
    } else {
      // Values above INT_MAX are clamped, as a plain cast could turn them negative and so switch
      // the repeat off.
      repeat_delay_ms_ = static_cast<int>(std::min<unsigned int>(values[0], INT_MAX));
      repeat_period_ms_ = static_cast<int>(std::min<unsigned int>(values[1], INT_MAX));
      // Keys already held start a fresh delay under the new setting.
      for (auto& [code, next] : held_) {
        next = clock::now() + std::chrono::milliseconds(repeat_delay_ms_);
      }
    }
  } else if (request == static_cast<unsigned long>(EVIOCGREP)) {
    auto* values = static_cast<unsigned int*>(arg);
    values[0] = static_cast<unsigned int>(repeat_delay_ms_);
    values[1] = static_cast<unsigned int>(repeat_period_ms_);
    recorded.values = {repeat_delay_ms_, repeat_period_ms_};
  } else {
    result = -EINVAL;
  }
  requests_.push_back(recorded);
  return result;
}

short ButtonInput::poll(short events) {
  std::lock_guard lock(mutex_);
  // Without this, a program that polls before it reads would not see a held key repeat.
  add_autorepeats(clock::now());
  short ready = (events & POLLIN) != 0 && !queue_.empty() ? POLLIN : 0;
  // Hang-up and error are reported whether or not they were asked for, as poll does.
  return gone_ ? static_cast<short>(ready | POLLHUP | POLLERR) : ready;
}

void ButtonInput::press(uint16_t code) {
  std::lock_guard lock(mutex_);
  push(EV_KEY, code, 1);
  push(EV_SYN, SYN_REPORT, 0);
  // Pressing a key that is already held queues another press and restarts its delay.
  held_[code] = clock::now() + std::chrono::milliseconds(repeat_delay_ms_);
}

void ButtonInput::release(uint16_t code) {
  std::lock_guard lock(mutex_);
  // Repeats that came due but were not yet queued by a read or poll are dropped here.
  held_.erase(code);
  push(EV_KEY, code, 0);
  push(EV_SYN, SYN_REPORT, 0);
}

void ButtonInput::inject(uint16_t type, uint16_t code, int32_t value) {
  std::lock_guard lock(mutex_);
  push(type, code, value);
}

void ButtonInput::set_version(int version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

void ButtonInput::set_event_types(uint32_t types) {
  std::lock_guard lock(mutex_);
  event_types_ = types;
}

// Takes a positive errno, which read negates; 0 lets reads work again. Queued events are kept
// meanwhile.
void ButtonInput::fail_reads(int error) {
  std::lock_guard lock(mutex_);
  read_error_ = error;
}

void ButtonInput::hang_up() {
  std::lock_guard lock(mutex_);
  gone_ = true;
}

void ButtonInput::cut_next_read(size_t bytes) {
  std::lock_guard lock(mutex_);
  cut_next_ = true;
  cut_bytes_ = bytes;
}

std::vector<InputRequest> ButtonInput::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ButtonInput::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int ButtonInput::last_open_flags() const {
  std::lock_guard lock(mutex_);
  return open_flags_;
}

int ButtonInput::open_count() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

// Counts what is queued now; autorepeats that are due but not yet generated are not included.
size_t ButtonInput::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::pair<int, int> ButtonInput::repeat() const {
  std::lock_guard lock(mutex_);
  return {repeat_delay_ms_, repeat_period_ms_};
}

}  // namespace sim
