// Threads of the OS abstraction: SCHED_RR with 32 priorities (0 most urgent),
// one CPU for the whole program, threads created parked and released by a
// counted resume, and the diagnostic hook every OS-layer message goes through.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>

using sup_thread_entry_t = void (*)(void*);

struct sup_thread_t {
  pthread_t thread;          // POSIX thread id
  int32_t suspend_count;     // 1 at creation; changed only under the suspend mutex
  sup_thread_entry_t entry;  // entry function
  void* arg;                 // its argument
  const char* name;          // not copied
  sup_thread_t* next;        // list of every thread of this layer
  int32_t tid;               // kernel thread id, set by the thread itself
  int32_t priority;          // 0..31
  void* stack_mark;          // address of a local of the start routine
  int32_t stack_size;        // usable stack: total minus overhead
};

// Priorities and stack sizes of this layer.
inline constexpr int32_t kSupPriorityCount = 32;
inline constexpr int32_t kSupDefaultStackSize = 6144;
inline constexpr int32_t kSupMinimumStackTotal = 16384;
// An instrumented build (AddressSanitizer) puts red zones around every
// frame and every local buffer: its threads get this much stack beyond what
// the board's plain code needs, so that the sizes of the thread tables hold.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int32_t kSupInstrumentedStackSlack = 65536;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int32_t kSupInstrumentedStackSlack = 65536;
#else
inline constexpr int32_t kSupInstrumentedStackSlack = 0;
#endif
#else
inline constexpr int32_t kSupInstrumentedStackSlack = 0;
#endif

int sup_posix_thread_init();
int sup_thread_create(sup_thread_t** handle, sup_thread_t* record, int32_t priority,
                      sup_thread_entry_t entry, void* arg, int32_t stack_size, const char* name);
// Stack area and anything after it are accepted and ignored.
int os_thread_start(sup_thread_entry_t entry, void* arg, sup_thread_t** handle, int32_t priority,
                    const char* name, void* stack_area, int32_t stack_size, ...);
int sup_thread_suspend(sup_thread_t* thread);
int sup_thread_resume(sup_thread_t* thread);
int sup_thread_setpriority(sup_thread_t* thread, int32_t priority);
int sup_thread_getpriority(sup_thread_t* thread);
sup_thread_t* sup_thread_current();
const char* sup_thread_current_name();
int sup_thread_kill(sup_thread_t* thread);
int sup_thread_delete(sup_thread_t* thread);
[[noreturn]] void sup_thread_exit();
void sup_thread_yield();

int sup_thread_alloc(pthread_key_t* key);
int sup_thread_free(pthread_key_t key);
int sup_thread_setdata(pthread_key_t key, void* value);
void* sup_thread_getdata(pthread_key_t key);

// Diagnostics: one hook (a printf-like function over a va_list) for every
// assertion and warning line of the OS layer.
using sup_diag_hook_t = int (*)(const char* format, va_list args);
int sup_system_set_diag(sup_diag_hook_t hook);
int sup_diag_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int sup_system_diag_default(const char* format, va_list args);

// "[EE] POS (thread %s (%p)) %s : assertion" for the calling thread, no line end.
void sup_assert_line(const char* operation);
// "[WW] POS (thread %s (%p)) " followed by the formatted text (which carries its line end).
void sup_warn_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set-up facts that tests and the stack rule read back.
int32_t sup_thread_stack_overhead();
int32_t sup_thread_default_stack_size();
