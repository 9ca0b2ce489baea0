/*
 * Runs one thread that sleeps in poll on the input device and a wake-up pipe, and feeds what it
 * reads to process_driver_buttons. Each turn handles the previous poll's results under the monitor
 * mutex, copies the descriptors into a new poll table, releases the mutex and sleeps until an
 * event or the nearest button deadline. The public calls change the same button tables under that
 * mutex, and fail with EINVAL until pal_button_init has started the thread. A separate lock covers
 * starting, because the mutex itself is created there.
 */
#include "platform/drivers/buttons.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "board/board.h"
#include "platform/os/os_wrappers.h"
#include "platform/os/sup_mutex.h"
#include "platform/os/sup_thread.h"

namespace {

constexpr const char* kInputDeviceFormat = "/dev/input/event%d";
constexpr int kInputDeviceNumber = 0;
constexpr int kMaxDevices = 1;
constexpr int kEvdevVersion = 0x10000;
constexpr int32_t kMonitorStackSize = 32768;
// Events read in one pass at most: a device that floods non-key events must
// not keep the button lock for ever.
constexpr int kMaxReadsPerPass = 64;
constexpr int kKeyAutorepeat = 2;
constexpr uint32_t kPollRetryMs = 10;
// The largest value, so the first real deadline of a pass replaces it.
constexpr uint64_t kNoDeadline = UINT64_MAX;
constexpr int kBitsPerLong = static_cast<int>(sizeof(unsigned long) * CHAR_BIT);

struct monitor_t {
  int pipe_read = -1;
  int pipe_write = -1;
  sup_mutex_t mutex{};
  sup_thread_t* thread = nullptr;
  // Guarded by g_init_lock, not by `mutex`, which is not initialised before start_monitor runs.
  bool started = false;
  // Guarded by `mutex`.
  int device_count = 0;
  pal_button_device_t devices[kMaxDevices]{};
  bool polled[kMaxDevices]{};  // false once a device is gone
  uint32_t timed = 0;          // device bits with a button waiting for a deadline
  uint64_t earliest = kNoDeadline;
};

monitor_t g_monitor;
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;

class monitor_lock {
 public:
  monitor_lock() { os_mutex_lock(&g_monitor.mutex); }
  ~monitor_lock() { os_mutex_unlock(&g_monitor.mutex); }
  monitor_lock(const monitor_lock&) = delete;
  monitor_lock& operator=(const monitor_lock&) = delete;
};

// Looks up by descriptor, not by position, because the polled copy can be older than the device
// table. A device registered since then, or one whose entry was set to -1, is not found and counts
// as having no events.
short revents_of(const pollfd* table, nfds_t count, int fd) {
  for (nfds_t i = 0; i < count; ++i) {
    if (table[i].fd == fd) {
      return table[i].revents;
    }
  }
  return 0;
}

// Reads events until a key press or release; autorepeats, other event types,
// key code 0, odd values and short reads are dropped.
bool read_key_event(int fd, pal_button_key_event_t* out) {
  for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
    input_event event{};
    ssize_t got = board_read(fd, &event, sizeof event);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got != static_cast<ssize_t>(sizeof event)) {
      return false;
    }
    if (event.type == EV_KEY && event.code != 0 && event.value != kKeyAutorepeat &&
        (event.value == 0 || event.value == 1)) {
      out->code = event.code;
      out->value = event.value;
      return true;
    }
  }
  return false;
}

// Devices first, then the wake-up pipe. Called with the lock held.
nfds_t build_poll_table(pollfd* table) {
  nfds_t count = 0;
  for (int i = 0; i < g_monitor.device_count; ++i) {
    table[count++] = {g_monitor.polled[i] ? g_monitor.devices[i].fd : -1, POLLIN, 0};
  }
  table[count++] = {g_monitor.pipe_read, POLLIN, 0};
  return count;
}

// Called with the lock held. The earliest deadline is rebuilt from nothing on every pass, which
// works because each device with a waiting button has its bit in `timed` and so is visited even
// without input. The other devices are skipped unless they are readable.
void monitor_pass(const pollfd* ready, nfds_t ready_count, uint64_t now_ms) {
  g_monitor.earliest = kNoDeadline;
  for (int i = 0; i < g_monitor.device_count; ++i) {
    pal_button_device_t& device = g_monitor.devices[i];
    short revents = revents_of(ready, ready_count, device.fd);
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // A device that is gone stays ready for ever: stop polling it.
      g_monitor.polled[i] = false;
      sup_assert_line("button_monitor");
    }
    bool readable = (revents & POLLIN) != 0;
    if (!readable && (g_monitor.timed & device.device_bit) == 0) {
      continue;
    }
    pal_button_key_event_t event{};
    // At most one key event is taken per pass. Further ones stay queued in the device and make the
    // next poll return at once, so a press and a release are each handled in a pass of their own.
    // Without a key event the pass still checks deadlines.
    bool have_event = readable && read_key_event(device.fd, &event);
    if (process_driver_buttons(&device, have_event ? &event : nullptr, now_ms,
                               &g_monitor.earliest)) {
      g_monitor.timed |= device.device_bit;
    } else {
      g_monitor.timed &= ~device.device_bit;
    }
  }
  // The word's value is unused; reading it only empties the pipe, which would otherwise stay
  // readable and keep poll from sleeping.
  if ((revents_of(ready, ready_count, g_monitor.pipe_read) & POLLIN) != 0) {
    uint32_t word = 0;
    ssize_t ignored = ::read(g_monitor.pipe_read, &word, sizeof word);
    (void)ignored;
  }
}

// No deadline gives -1, which makes poll wait without limit. A deadline of 3000 at time 2400 gives
// 600, and one already reached gives 0; testing that first keeps the unsigned subtraction from
// wrapping.
int poll_timeout_ms(uint64_t earliest_ms) {
  if (earliest_ms == kNoDeadline) {
    return -1;
  }
  uint64_t now_ms = sup_time_current();
  if (earliest_ms <= now_ms) {
    return 0;
  }
  return static_cast<int>(std::min<uint64_t>(earliest_ms - now_ms, INT_MAX));
}

void button_monitor(void* /*arg*/) {
  std::puts("thread start");
  pollfd ready[kMaxDevices + 1]{};
  nfds_t ready_count = 0;
  for (;;) {
    uint64_t earliest;
    {
      monitor_lock lock;
      monitor_pass(ready, ready_count, sup_time_current());
      earliest = g_monitor.earliest;
      // poll works on a copy: registration may change the table meanwhile.
      ready_count = build_poll_table(ready);
    }
    // The lock is free during the sleep, so buttons can be registered while no key is touched.
    if (board_poll(ready, ready_count, poll_timeout_ms(earliest)) < 0) {
      if (errno != EINTR) {
        sup_assert_line("button_monitor");
        // A poll that keeps failing must not take the processor from the
        // threads below this priority.
        os_delay_ms(kPollRetryMs);
      }
      // After a failed poll the results mean nothing, so they are cleared and the next pass
      // handles deadlines only.
      for (nfds_t i = 0; i < ready_count; ++i) {
        ready[i].revents = 0;
      }
    }
  }
}

// Makes a sleeping poll return so that the thread builds a new table. The pipe does not block: if
// it is full the word is lost, but the words already in it wake the thread just the same.
void wake_monitor() {
  uint32_t word = 1;
  ssize_t ignored = ::write(g_monitor.pipe_write, &word, sizeof word);
  (void)ignored;
}

// Returns 0 for an evdev device that has the expected version and reports keys, otherwise an errno
// value. The descriptor stays the caller's to close.
int check_input_device(int fd) {
  int version = 0;
  if (board_ioctl(fd, EVIOCGVERSION, &version) < 0) {
    return errno;
  }
  if (version != kEvdevVersion) {
    return EINVAL;
  }
  unsigned long types[(EV_MAX + kBitsPerLong) / kBitsPerLong] = {};
  if (board_ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) {
    return errno;
  }
  // The bitmap has one bit per event type; EV_KEY is 1, so this tests bit 1 of the first word.
  if (((types[EV_KEY / kBitsPerLong] >> (EV_KEY % kBitsPerLong)) & 1UL) == 0) {
    return EINVAL;
  }
  // The monitor times presses itself: the kernel's repeat goes off.
  unsigned int repeat[2] = {INT_MAX, INT_MAX};
  if (board_ioctl(fd, EVIOCSREP, repeat) < 0) {
    return errno;
  }
  return 0;
}

// The caller must make sure a slot is free, since the index is not checked here. Failure is only
// printed.
void register_input_device(int number) {
  char path[32];
  std::snprintf(path, sizeof path, kInputDeviceFormat, number);
  int error = 0;
  // Non-blocking because read_key_event runs with the lock held and reads until nothing is left; a
  // blocking read would stop every other button call.
  int fd = board_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
  } else {
    error = check_input_device(fd);
    if (error != 0) {
      board_close(fd);
    }
  }
  int count;
  if (error == 0) {
    {
      monitor_lock lock;
      // The slot is filled completely before the count makes it visible to the monitor.
      pal_button_device_t& device = g_monitor.devices[g_monitor.device_count];
      device = pal_button_device_t{};
      device.device_bit = 1U << number;
      device.fd = fd;
      g_monitor.polled[g_monitor.device_count] = true;
      count = ++g_monitor.device_count;
    }
    wake_monitor();
    std::fprintf(stderr, "register : %s\n", path);
  } else {
    {
      monitor_lock lock;
      count = g_monitor.device_count;
    }
    std::fprintf(stderr, "register  failed : %s %d\n", path, error);
  }
  std::fprintf(stderr, "we register %d\n", count);
}

// Called with g_init_lock held. The pipe and the mutex must exist before the thread starts, as its
// first pass uses both. A failure undoes them and leaves `started` false, so a later call can try
// again.
int start_monitor() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return errno;
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_monitor.pipe_read = fds[0];
  g_monitor.pipe_write = fds[1];
  int error = os_mutex_init(&g_monitor.mutex);
  if (error == 0) {
    error = os_thread_start(button_monitor, nullptr, &g_monitor.thread, kPalButtonMonitorPriority,
                            "Button Monitor", nullptr, kMonitorStackSize);
    if (error != 0) {
      os_mutex_destroy(&g_monitor.mutex);
    }
  }
  if (error != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_monitor.pipe_read = -1;
    g_monitor.pipe_write = -1;
    return error;
  }
  g_monitor.started = true;
  return 0;
}

// The device of a key code's top byte, or nullptr. Called with the lock held.
pal_button_device_t* device_of(int32_t key_code) {
  // The cast keeps a negative key code from extending its sign: 0x01000074 gives index 1, and -1
  // gives 255, which is refused because shifting a 32-bit value that far is undefined.
  uint32_t index = static_cast<uint32_t>(key_code) >> kPalButtonDeviceShift;
  if (index >= 32) {
    return nullptr;
  }
  for (int i = 0; i < g_monitor.device_count; ++i) {
    if (g_monitor.devices[i].device_bit == (1U << index)) {
      return &g_monitor.devices[i];
    }
  }
  return nullptr;
}

// Runs the operation on the key's device with the monitor lock held. g_init_lock is released
// first, so the two locks are nested only in pal_button_init, in the order init lock, then monitor
// lock.
template <typename Operation>
int with_device(int32_t key_code, Operation operation) {
  pthread_mutex_lock(&g_init_lock);
  bool started = g_monitor.started;
  pthread_mutex_unlock(&g_init_lock);
  if (!started) {
    return EINVAL;
  }
  monitor_lock lock;
  pal_button_device_t* device = device_of(key_code);
  return device != nullptr ? operation(device) : EINVAL;
}

}  // namespace

int pal_button_init() {
  pthread_mutex_lock(&g_init_lock);
  int error = g_monitor.started ? 0 : start_monitor();
  if (error == 0) {
    int count;
    {
      monitor_lock lock;
      count = g_monitor.device_count;
    }
    // A device that could not be opened leaves the count at 0: this call still returns 0, and the
    // next one tries the device again.
    if (count == 0) {
      register_input_device(kInputDeviceNumber);
    }
  }
  pthread_mutex_unlock(&g_init_lock);
  return error;
}

int pal_button_register(int32_t key_code, pal_button_callback_t callback, int32_t type,
                        void* user_data) {
  return with_device(key_code, [&](pal_button_device_t* device) {
    return pal_button_table_add(device, key_code, callback, type, user_data);
  });
}

int pal_button_unregister(int32_t key_code) {
  return with_device(key_code, [&](pal_button_device_t* device) {
    return pal_button_table_remove(device, key_code);
  });
}

int pal_button_reset(int32_t key_code) {
  return with_device(key_code, [&](pal_button_device_t* device) {
    return pal_button_table_reset(device, key_code);
  });
}

int pal_button_set_timing(int32_t key_code, int32_t which, uint32_t ms) {
  return with_device(key_code, [&](pal_button_device_t* device) {
    return pal_button_table_set_timing(device, key_code, which, ms);
  });
}
