// The portable layer the application calls instead of the sup_ operations:
// 32-bit time arguments, non-recursive mutexes.
#pragma once

#include <cstdint>

#include "platform/os/sup_mutex.h"
#include "platform/os/sup_sync.h"
#include "platform/os/sup_thread.h"

int os_mutex_init(sup_mutex_t* mutex);
int os_mutex_lock(sup_mutex_t* mutex);
int os_mutex_unlock(sup_mutex_t* mutex);
int os_mutex_destroy(sup_mutex_t* mutex);
int os_cond_init(sup_cond_t* cond, sup_mutex_t* mutex);
int os_cond_wait(sup_cond_t* cond);
int os_cond_signal(sup_cond_t* cond);
int os_cond_destroy(sup_cond_t* cond);
// 0 when woken, -1 on time-out or failure; the time-out is rounded down to 10 ms.
int os_cond_timed_wait_ms(sup_cond_t* cond, uint32_t timeout_ms);
int os_delay_ms(uint32_t ms);
int os_delay_us(uint32_t us);
sup_thread_t* os_thread_self();
int os_thread_suspend(sup_thread_t* thread);
int os_thread_resume(sup_thread_t* thread);
int os_thread_set_priority(sup_thread_t* thread, int32_t priority);
void os_thread_yield();
int os_thread_join(sup_thread_t* thread);
