// Alarms: POSIX timers that signal SIGRTMIN with the alarm as the value, and
// the service that runs their callbacks under the system lock.
#include "platform/os/sup_alarm.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/os/sup_mutex.h"
#include "platform/os/sup_thread.h"

namespace {

constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPerUs = 1000;

std::atomic<int> g_timer_service_started{0};
// Filled once under g_service_set_once and only read afterwards, so the waits use it without a
// lock.
sigset_t g_service_set;
std::once_flag g_service_set_once;

// Alarms that exist: SIGRTMIN reaches the service from anyone who may signal
// this process, so only expiries of these run a callback.
std::mutex g_registry_mutex;
std::set<const sup_alarm_t*> g_live_alarms;

void register_alarm(const sup_alarm_t* alarm) {
  std::lock_guard lock(g_registry_mutex);
  g_live_alarms.insert(alarm);
}

void unregister_alarm(const sup_alarm_t* alarm) {
  std::lock_guard lock(g_registry_mutex);
  g_live_alarms.erase(alarm);
}

// Looks up the address without following it, so a pointer value taken from an arbitrary signal can
// be tested here.
bool is_live(const sup_alarm_t* alarm) {
  std::lock_guard lock(g_registry_mutex);
  return g_live_alarms.count(alarm) != 0;
}

int fail(const char* operation, int error) {
  sup_assert_line(operation);
  return error;
}

timespec ms_to_timespec(uint64_t ms) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(ms / kMsPerSecond);
  // The remainder keeps tv_nsec below one second, as timer_settime requires: 2500 ms becomes 2 s
  // and 500000000 ns.
  out.tv_nsec = static_cast<long>((ms % kMsPerSecond) * kNsPerMs);
  return out;
}

timespec us_to_timespec(uint64_t us) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(us / kUsPerSecond);
  out.tv_nsec = static_cast<long>((us % kUsPerSecond) * kNsPerUs);
  return out;
}

// A start of 0 is armed 1 ns after the epoch: long past, so it fires at once.
int arm(sup_alarm_t* alarm, bool start_at_once, timespec start, timespec period,
        const char* operation) {
  if (alarm == nullptr) {
    return fail(operation, EINVAL);
  }
  // This only warns; the timer is armed all the same. With SIGRTMIN blocked, an early expiry stays
  // pending until the service waits for it.
  if (g_timer_service_started.load() == 0) {
    sup_warn_line("sup_system_startup didn't finish. Timer won't start until that\n");
  }
  itimerspec setting{};
  setting.it_value = start;
  // An all-zero it_value would disarm the timer instead of firing it, hence the separate flag and
  // the 1 ns.
  if (start_at_once) {
    setting.it_value = timespec{0, 1};
  }
  // A zero period makes the alarm one-shot.
  setting.it_interval = period;
  // TIMER_ABSTIME makes the start a wall-clock time, such as sup_time_current() + 100, and not a
  // delay. The period remains a relative interval.
  if (timer_settime(alarm->timer, TIMER_ABSTIME, &setting, nullptr) != 0) {
    return fail(operation, errno);
  }
  return 0;
}

void prepare_service_set() {
  // sup_timer_serve_one comes through here on every pass, so the set-up must happen once only.
  std::call_once(g_service_set_once, [] {
    if (sigemptyset(&g_service_set) != 0) {
      sup_assert_line("sup_timer_thread");
    }
    if (sigaddset(&g_service_set, SIGRTMIN) != 0) {
      sup_assert_line("sup_timer_thread");
    }
    g_timer_service_started.store(1);
  });
}

void serve(const siginfo_t& info) {
  // Taken before the liveness test and held through the callback. sup_alarm_destroy takes the same
  // lock, so another thread cannot destroy the alarm between the test and the call.
  sup_system_lock();
  auto* alarm = static_cast<sup_alarm_t*>(info.si_value.sival_ptr);
  // The alarm pointer is followed only after all three tests pass. The callback may destroy its
  // own alarm, so nothing here touches it after the call.
  if (info.si_signo == SIGRTMIN && info.si_code == SI_TIMER && is_live(alarm)) {
    if (alarm->callback != nullptr) {
      alarm->callback(alarm, alarm->user_data);
    }
  } else {
    // Not one of our timers: kill, sigqueue or a stale expiry. Its value is
    // not ours to follow.
    sup_assert_line("timer_handler");
  }
  sup_system_unlock();
}

}  // namespace

// Must run before other threads are created, since they inherit the signal mask. In a thread that
// left SIGRTMIN unblocked, an expiry would take the default action and end the process instead of
// waiting for the service.
int sup_posix_alarm_init() {
  sigset_t block;
  if (sigemptyset(&block) != 0 || sigaddset(&block, SIGRTMIN) != 0) {
    sup_assert_line("sup_posix_alarm_init");
  }
  if (pthread_sigmask(SIG_BLOCK, &block, nullptr) != 0) {
    sup_assert_line("sup_posix_alarm_init");
  }
  return 0;
}

int sup_alarm_init(sup_alarm_t* alarm, sup_alarm_callback_t callback, void* user_data) {
  constexpr const char* kOperation = "sup_alarm_init";
  if (alarm == nullptr) {
    return fail(kOperation, EINVAL);
  }
  alarm->callback = callback;
  alarm->user_data = user_data;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  // The signal carries the structure's address, so the alarm must stay at that address until it is
  // destroyed; a copy is not a registered alarm.
  event.sigev_value.sival_ptr = alarm;
  if (timer_create(CLOCK_REALTIME, &event, &alarm->timer) != 0) {
    return fail(kOperation, errno);
  }
  // Registered only once the timer exists, so a failed creation leaves no entry behind.
  register_alarm(alarm);
  return 0;
}

int sup_alarm_set(sup_alarm_t* alarm, uint64_t start_ms, uint64_t period_ms) {
  return arm(alarm, start_ms == 0, ms_to_timespec(start_ms), ms_to_timespec(period_ms),
             "sup_alarm_set");
}

int sup_alarm_clear(sup_alarm_t* alarm) {
  constexpr const char* kOperation = "sup_alarm_clear";
  if (alarm == nullptr) {
    return fail(kOperation, EINVAL);
  }
  itimerspec off{};
  // A zero setting disarms the timer but keeps it for a later set. POSIX does not specify what
  // becomes of an expiry already pending, so one more callback may still come.
  if (timer_settime(alarm->timer, 0, &off, nullptr) != 0) {
    return fail(kOperation, errno);
  }
  return 0;
}

int sup_alarm_destroy(sup_alarm_t* alarm) {
  constexpr const char* kOperation = "sup_alarm_destroy";
  if (alarm == nullptr) {
    return fail(kOperation, EINVAL);
  }
  // Under the system lock: once destroyed, no callback of it runs any more,
  // so its memory is the caller's again.
  sup_system_lock();
  // Removed even if timer_delete then fails; a pending expiry of this alarm is from now on treated
  // as stale.
  unregister_alarm(alarm);
  // errno is saved at once because the unlock and the report could change it.
  int result = timer_delete(alarm->timer) == 0 ? 0 : errno;
  sup_system_unlock();
  if (result != 0) {
    return fail(kOperation, result);
  }
  return 0;
}

// The sup_hwalarm_ calls use the same timers as sup_alarm_ and differ in taking microseconds when
// set. A failure in init, clear or destroy logs two lines, one per layer.
int sup_hwalarm_init(sup_alarm_t* alarm, sup_alarm_callback_t callback, void* user_data) {
  int result = sup_alarm_init(alarm, callback, user_data);
  return result == 0 ? 0 : fail("sup_hwalarm_init", result);
}

int sup_hwalarm_set(sup_alarm_t* alarm, uint64_t start_us, uint64_t period_us) {
  return arm(alarm, start_us == 0, us_to_timespec(start_us), us_to_timespec(period_us),
             "sup_hwalarm_set");
}

int sup_hwalarm_clear(sup_alarm_t* alarm) {
  int result = sup_alarm_clear(alarm);
  return result == 0 ? 0 : fail("sup_hwalarm_clear", result);
}

int sup_hwalarm_destroy(sup_alarm_t* alarm) {
  int result = sup_alarm_destroy(alarm);
  return result == 0 ? 0 : fail("sup_hwalarm_destroy", result);
}

int sup_timer_serve_one(int32_t timeout_ms) {
  prepare_service_set();
  siginfo_t info{};
  int signal_number = -1;
  if (timeout_ms < 0) {
    signal_number = sigwaitinfo(&g_service_set, &info);
  } else {
    // A timeout of 0 polls: it takes a signal already pending or returns at once.
    timespec timeout = ms_to_timespec(static_cast<uint64_t>(timeout_ms));
    signal_number = sigtimedwait(&g_service_set, &info, &timeout);
  }
  // A time-out and an interruption by another signal both count as nothing served; the service
  // loop simply waits again.
  if (signal_number < 0) {
    return 0;
  }
  serve(info);
  return 1;
}

void sup_timer_thread() {
  prepare_service_set();
  for (;;) {
    sup_timer_serve_one(-1);
  }
}
