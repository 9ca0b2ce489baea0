// Alarms: one-shot or periodic POSIX timers on SIGRTMIN whose callbacks run one
// at a time, under the system lock, in the thread that serves them (main).
#pragma once

#include <cstdint>
#include <ctime>

struct sup_alarm_t;
using sup_alarm_callback_t = void (*)(sup_alarm_t* alarm, void* user_data);

struct sup_alarm_t {
  timer_t timer;
  sup_alarm_callback_t callback;
  void* user_data;
};

int sup_posix_alarm_init();
int sup_alarm_init(sup_alarm_t* alarm, sup_alarm_callback_t callback, void* user_data);
int sup_alarm_set(sup_alarm_t* alarm, uint64_t start_ms, uint64_t period_ms);
int sup_alarm_clear(sup_alarm_t* alarm);
int sup_alarm_destroy(sup_alarm_t* alarm);
int sup_hwalarm_init(sup_alarm_t* alarm, sup_alarm_callback_t callback, void* user_data);
int sup_hwalarm_set(sup_alarm_t* alarm, uint64_t start_us, uint64_t period_us);
int sup_hwalarm_clear(sup_alarm_t* alarm);
int sup_hwalarm_destroy(sup_alarm_t* alarm);
[[noreturn]] void sup_timer_thread();
// One pass of the service: waits at most timeout_ms (for ever when negative)
// for one signal and serves it; 1 when a signal was taken, else 0. The
// service loop is this for ever; tests drive it a signal at a time.
int sup_timer_serve_one(int32_t timeout_ms);
