// Mutexes, conditions bound to their mutex, the process-wide recursive system
// lock, wall-clock time and sleeps that survive signals.
#pragma once

#include <pthread.h>

#include <cstdint>

struct sup_mutex_t {
  pthread_mutex_t mutex;
};

struct sup_cond_t {
  pthread_cond_t cond;
  sup_mutex_t* mutex;  // bound at initialisation; every wait uses it
};

int sup_mutex_init(sup_mutex_t* mutex, int recursive);
int sup_mutex_lock(sup_mutex_t* mutex);
int sup_mutex_unlock(sup_mutex_t* mutex);
int sup_mutex_destroy(sup_mutex_t* mutex);
int sup_mutex_trylock(sup_mutex_t* mutex);                          // 16 when busy
int sup_mutex_timedlock(sup_mutex_t* mutex, uint64_t deadline_ms);  // 110 on time-out

int sup_cond_init(sup_cond_t* cond, sup_mutex_t* mutex);
int sup_cond_wait(sup_cond_t* cond);
int sup_cond_timedwait(sup_cond_t* cond, uint64_t deadline_ms);  // 110 on time-out
int sup_cond_signal(sup_cond_t* cond);
int sup_cond_broadcast(sup_cond_t* cond);
int sup_cond_destroy(sup_cond_t* cond);

// The system lock is created by sup_posix_thread_init.
void sup_system_lock();
void sup_system_unlock();
// Initialises the system lock; called by sup_posix_thread_init.
int sup_system_lock_init();

uint64_t sup_time_current();  // CLOCK_REALTIME in ms
uint64_t sup_time_usec();     // CLOCK_REALTIME in µs
uint64_t sup_time_ms_to_us(uint64_t ms);
uint64_t sup_time_us_to_ms(uint64_t us);
int sup_thread_delay(uint64_t ms);
int sup_thread_udelay(uint64_t us);
int sup_system_reboot();

// Absolute deadline in ms to a POSIX time.
timespec sup_deadline_to_timespec(uint64_t deadline_ms);
