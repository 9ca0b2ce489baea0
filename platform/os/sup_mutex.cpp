// Mutexes, conditions, the system lock, wall-clock time and sleeps.
#include "platform/os/sup_mutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

#include "board/board.h"
#include "platform/os/sup_thread.h"

namespace {

constexpr int kOk = 0;
constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kUsPerMs = 1000;

// Held around every alarm callback; recursive so that a callback may take it again.
sup_mutex_t g_system_lock;

// Reports a failed operation and hands its error on.
int fail(const char* operation, int error) {
  sup_assert_line(operation);
  return error;
}

// Seconds that fit time_t: on the board time_t is 32 bits, and a far
// deadline must stay far rather than wrap into the past.
time_t clamp_seconds(uint64_t seconds) {
  // With a 32-bit time_t the ceiling is 2147483647, so 5000000000 s is held there.
  constexpr auto kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  return static_cast<time_t>(seconds > kMaxSeconds ? kMaxSeconds : seconds);
}

// The wall clock as seconds and nanoseconds; the seconds of time() when the
// fine clock fails, nothing at all when both fail.
timespec read_wall_clock() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
    return now;
  }
  now.tv_nsec = 0;
  now.tv_sec = time(nullptr);
  // With no clock at all the result is the epoch, so a deadline computed from it lies in the past
  // and expires at once.
  if (now.tv_sec == static_cast<time_t>(-1)) {
    sup_assert_line("sup_time_current");
    now.tv_sec = 0;
  }
  return now;
}

// One nanosleep for the whole duration, resumed with the remaining time after
// each signal, so the sleep lasts its full length.
int sleep_for(timespec duration, const char* operation) {
  timespec remaining{};
  while (nanosleep(&duration, &remaining) != 0) {
    // nanosleep fills in the remaining time only when a signal interrupts it; after any other
    // error there is nothing to resume.
    if (errno != EINTR) {
      sup_assert_line(operation);
      return -1;
    }
    duration = remaining;
  }
  return kOk;
}

}  // namespace

// Turns absolute milliseconds since the epoch into the form the timed pthread calls expect: 1500
// becomes 1 s and 500000000 ns. The nanoseconds stay below one second even when the seconds are
// clamped.
timespec sup_deadline_to_timespec(uint64_t deadline_ms) {
  timespec deadline{};
  deadline.tv_sec = clamp_seconds(deadline_ms / kMsPerSecond);
  deadline.tv_nsec = static_cast<long>((deadline_ms % kMsPerSecond) * kNsPerMs);
  return deadline;
}

int sup_mutex_init(sup_mutex_t* mutex, int recursive) {
  if (mutex == nullptr) {
    return fail("sup_mutex_init", EINVAL);
  }
  pthread_mutexattr_t attr;
  int result = pthread_mutexattr_init(&attr);
  if (result != 0) {
    return fail("sup_mutex_init", result);
  }
  result = pthread_mutexattr_settype(
      &attr, recursive != 0 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
  // If the type cannot be set, the mutex is left uninitialised. The attributes are destroyed on
  // both paths, as a mutex does not need them after its creation.
  if (result == 0) {
    result = pthread_mutex_init(&mutex->mutex, &attr);
  }
  pthread_mutexattr_destroy(&attr);
  return result == 0 ? kOk : fail("sup_mutex_init", result);
}

// A mutex made with recursive = 0 must not be locked again by its holder; POSIX leaves the outcome
// undefined.
int sup_mutex_lock(sup_mutex_t* mutex) {
  if (mutex == nullptr) {
    return fail("sup_mutex_lock", EINVAL);
  }
  int result = pthread_mutex_lock(&mutex->mutex);
  return result == 0 ? kOk : fail("sup_mutex_lock", result);
}

int sup_mutex_unlock(sup_mutex_t* mutex) {
  if (mutex == nullptr) {
    return fail("sup_mutex_unlock", EINVAL);
  }
  int result = pthread_mutex_unlock(&mutex->mutex);
  return result == 0 ? kOk : fail("sup_mutex_unlock", result);
}

int sup_mutex_destroy(sup_mutex_t* mutex) {
  if (mutex == nullptr) {
    return fail("sup_mutex_destroy", EINVAL);
  }
  int result = pthread_mutex_destroy(&mutex->mutex);
  return result == 0 ? kOk : fail("sup_mutex_destroy", result);
}

int sup_mutex_trylock(sup_mutex_t* mutex) {
  if (mutex == nullptr) {
    return fail("sup_mutex_trylock", EINVAL);
  }
  int result = pthread_mutex_trylock(&mutex->mutex);
  // EBUSY is an ordinary answer meaning that the lock is held, so it is returned without an
  // assertion line.
  if (result == 0 || result == EBUSY) {
    return result;
  }
  return fail("sup_mutex_trylock", result);
}

int sup_mutex_timedlock(sup_mutex_t* mutex, uint64_t deadline_ms) {
  if (mutex == nullptr) {
    return fail("sup_mutex_timedlock", EINVAL);
  }
  // The argument is a point in time, not a duration: callers add their wait to sup_time_current().
  timespec deadline = sup_deadline_to_timespec(deadline_ms);
  int result = pthread_mutex_timedlock(&mutex->mutex, &deadline);
  if (result == 0 || result == ETIMEDOUT) {
    return result;
  }
  return fail("sup_mutex_timedlock", result);
}

int sup_cond_init(sup_cond_t* cond, sup_mutex_t* mutex) {
  if (cond == nullptr || mutex == nullptr) {
    return fail("sup_cond_init", EINVAL);
  }
  // The condition remembers its mutex so that waits need only the condition. The mutex must
  // therefore outlive every wait.
  cond->mutex = mutex;
  // The default clock is CLOCK_REALTIME, the clock of every deadline here.
  int result = pthread_cond_init(&cond->cond, nullptr);
  return result == 0 ? kOk : fail("sup_cond_init", result);
}

// The caller must hold the bound mutex; it is released during the wait and held again on return.
// Wake-ups can be spurious, so call this in a loop that tests the awaited state.
int sup_cond_wait(sup_cond_t* cond) {
  if (cond == nullptr || cond->mutex == nullptr) {
    return fail("sup_cond_wait", EINVAL);
  }
  int result = pthread_cond_wait(&cond->cond, &cond->mutex->mutex);
  return result == 0 ? kOk : fail("sup_cond_wait", result);
}

// Because the deadline is absolute, a caller that loops after a spurious wake-up can pass the same
// value again without lengthening the wait. The mutex is held again on a time-out too.
int sup_cond_timedwait(sup_cond_t* cond, uint64_t deadline_ms) {
  if (cond == nullptr || cond->mutex == nullptr) {
    return fail("sup_cond_timedwait", EINVAL);
  }
  timespec deadline = sup_deadline_to_timespec(deadline_ms);
  int result = pthread_cond_timedwait(&cond->cond, &cond->mutex->mutex, &deadline);
  if (result == 0 || result == ETIMEDOUT) {
    return result;
  }
  return fail("sup_cond_timedwait", result);
}

// Wakes at least one waiter if there are any; when several threads may be able to proceed, use the
// broadcast.
int sup_cond_signal(sup_cond_t* cond) {
  if (cond == nullptr) {
    return fail("sup_cond_signal", EINVAL);
  }
  int result = pthread_cond_signal(&cond->cond);
  return result == 0 ? kOk : fail("sup_cond_signal", result);
}

int sup_cond_broadcast(sup_cond_t* cond) {
  if (cond == nullptr) {
    return fail("sup_cond_broadcast", EINVAL);
  }
  int result = pthread_cond_broadcast(&cond->cond);
  return result == 0 ? kOk : fail("sup_cond_broadcast", result);
}

int sup_cond_destroy(sup_cond_t* cond) {
  if (cond == nullptr) {
    return fail("sup_cond_destroy", EINVAL);
  }
  // Cleared first, so a later wait on this condition fails with EINVAL instead of using a
  // destroyed object, unless it is initialised again.
  cond->mutex = nullptr;
  int result = pthread_cond_destroy(&cond->cond);
  return result == 0 ? kOk : fail("sup_cond_destroy", result);
}

// Must run before an alarm is served or destroyed, since both take this lock. The 1 makes it
// recursive, without which a callback that destroys an alarm would block on the lock its own
// thread holds.
int sup_system_lock_init() {
  return sup_mutex_init(&g_system_lock, 1);
}

void sup_system_lock() {
  if (pthread_mutex_lock(&g_system_lock.mutex) != 0) {
    sup_assert_line("sup_system_lock");
  }
}

// Each lock needs its own unlock: other threads get in only when the holder's count returns to
// zero.
void sup_system_unlock() {
  if (pthread_mutex_unlock(&g_system_lock.mutex) != 0) {
    sup_assert_line("sup_system_unlock");
  }
}

uint64_t sup_time_current() {
  timespec now = read_wall_clock();
  // The seconds are widened before multiplying, as present-day seconds times 1000 overflow 32
  // bits. 12 s and 345678901 ns give 12345.
  return static_cast<uint64_t>(now.tv_sec) * kMsPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / kNsPerMs;
}

// This is wall-clock time and jumps when the clock is set, so a difference of two readings may not
// be the time elapsed.
uint64_t sup_time_usec() {
  timespec now = read_wall_clock();
  return static_cast<uint64_t>(now.tv_sec) * kUsPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / kNsPerUs;
}

uint64_t sup_time_ms_to_us(uint64_t ms) {
  return ms * kUsPerMs;
}

uint64_t sup_time_us_to_ms(uint64_t us) {
  // Rounds down: 1999 µs gives 1 ms.
  return us / kUsPerMs;
}

int sup_thread_delay(uint64_t ms) {
  timespec duration{};
  duration.tv_sec = clamp_seconds(ms / kMsPerSecond);
  // A delay of 2500 ms becomes 2 s and 500000000 ns, since nanosleep rejects a nanosecond field of
  // a whole second or more.
  duration.tv_nsec = static_cast<long>((ms % kMsPerSecond) * kNsPerMs);
  return sleep_for(duration, "sup_thread_delay");
}

int sup_thread_udelay(uint64_t us) {
  timespec duration{};
  duration.tv_sec = clamp_seconds(us / kUsPerSecond);
  duration.tv_nsec = static_cast<long>((us % kUsPerSecond) * kNsPerUs);
  return sleep_for(duration, "sup_thread_udelay");
}

// Returning at all means failure, so -1 is the only result a caller can see.
int sup_system_reboot() {
  static const char* const kRebootArgv[] = {"/sbin/reboot", nullptr};
  board_run(kRebootArgv);
  // Still here: the reboot did not take.
  sup_assert_line("sup_system_reboot");
  return -1;
}
