// The os_ layer: each call forwards to one sup_ operation.
#include "platform/os/os_wrappers.h"

#include <cstdint>

namespace {

// Timed condition waits are counted in 10 ms steps.
constexpr uint32_t kCondWaitStepMs = 10;

}  // namespace

int os_mutex_init(sup_mutex_t* mutex) {
  // The 0 asks for a non-recursive mutex: a thread must not lock it again while holding it.
  return sup_mutex_init(mutex, 0);
}

int os_mutex_lock(sup_mutex_t* mutex) {
  return sup_mutex_lock(mutex);
}

int os_mutex_unlock(sup_mutex_t* mutex) {
  return sup_mutex_unlock(mutex);
}

int os_mutex_destroy(sup_mutex_t* mutex) {
  return sup_mutex_destroy(mutex);
}

int os_cond_init(sup_cond_t* cond, sup_mutex_t* mutex) {
  return sup_cond_init(cond, mutex);
}

// Waits on the mutex bound by os_cond_init, which the caller must hold; a wake-up may be spurious,
// so test the awaited condition again.
int os_cond_wait(sup_cond_t* cond) {
  return sup_cond_wait(cond);
}

int os_cond_signal(sup_cond_t* cond) {
  return sup_cond_signal(cond);
}

int os_cond_destroy(sup_cond_t* cond) {
  return sup_cond_destroy(cond);
}

int os_cond_timed_wait_ms(sup_cond_t* cond, uint32_t timeout_ms) {
  // The deadline is absolute wall-clock time. A timeout of 25 ms counts as 20, and anything below
  // 10 ms makes the deadline the present moment.
  uint64_t deadline = sup_time_current() + (timeout_ms / kCondWaitStepMs) * kCondWaitStepMs;
  return sup_cond_timedwait(cond, deadline) == 0 ? 0 : -1;
}

int os_delay_ms(uint32_t ms) {
  return sup_thread_delay(ms);
}

int os_delay_us(uint32_t us) {
  return sup_thread_udelay(us);
}

sup_thread_t* os_thread_self() {
  return sup_thread_current();
}

int os_thread_suspend(sup_thread_t* thread) {
  return sup_thread_suspend(thread);
}

int os_thread_resume(sup_thread_t* thread) {
  return sup_thread_resume(thread);
}

int os_thread_set_priority(sup_thread_t* thread, int32_t priority) {
  return sup_thread_setpriority(thread, priority);
}

void os_thread_yield() {
  sup_thread_yield();
}

// The program's threads are never joined.
int os_thread_join(sup_thread_t* /*thread*/) {
  // Returns at once without waiting, so 0 does not mean that the thread has ended.
  return 0;
}
