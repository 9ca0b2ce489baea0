// Threads of the OS layer: SCHED_RR priorities, one CPU, parked creation and
// counted suspend/resume over SIGUSR1 (stop) and SIGUSR2 (go on).
#include "platform/os/sup_thread.h"

#include <sched.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "board/board.h"
#include "platform/os/sup_mutex.h"

namespace {

// The kernel's CPU set as the board's C library lays it out: 1024 bits.
constexpr size_t kCpuSetBytes = 128;
// The C library keeps its thread descriptor and TLS inside the stack area.
constexpr int32_t kStackOverheadBeyondGuard = 4096;
// The main thread runs one level above every thread of this layer.
constexpr int kMainPriorityOffset = kSupPriorityCount;
// With 30 levels or fewer between SCHED_RR's bounds the 32 priorities do not fit.
constexpr int kMinimumRrSpan = 30;

// Process-wide template filled at start-up. make_thread_attr takes only the CPU set from it; stack
// size, policy and priority are set afresh for each thread.
pthread_attr_t g_default_attr;
int32_t g_guard_size = 0;
// Guard size plus kStackOverheadBeyondGuard: 8192 with a 4096-byte guard. It is added to a
// requested stack size and taken off again when a size is stored or printed.
int32_t g_stack_overhead = 0;
// Zero until init_default_attr succeeds, which is how sup_thread_create notices that it is called
// before start-up.
std::atomic<int32_t> g_default_stack_size{0};
// Negative until start-up has read the lower SCHED_RR bound; until then rr_min asks the system.
std::atomic<int> g_rr_min{-1};

// Leads from the running thread to its sup_thread_t. The thread that runs the start-up has null
// here.
pthread_key_t g_record_key;
std::atomic<bool> g_record_key_ready{false};

// Keeps a change of a suspend count and its signal together. Held until the acknowledge arrives,
// it also allows one stop request at a time, so the single g_ack_sem serves all threads.
pthread_mutex_t g_suspend_mutex = PTHREAD_MUTEX_INITIALIZER;
sem_t g_ack_sem;

// Guards the list of started threads: a thread adds itself, and sup_thread_delete removes it after
// the join.
pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
sup_thread_t* g_list_head = nullptr;

// One bit of the used map per record.
constexpr int kPoolBlockSlots = 32;
// Bit n of `used` is set once records[n] is handed out. Blocks are chained rather than enlarged,
// so record pointers stay valid when the pool grows.
struct os_thread_pool_block_t {
  uint32_t used;
  sup_thread_t records[kPoolBlockSlots];
  os_thread_pool_block_t* next;
};
constexpr uint32_t kPoolBlockFull = 0xFFFFFFFFu;
std::mutex g_pool_mutex;
os_thread_pool_block_t* g_pool_head = nullptr;

int rr_min() {
  int min = g_rr_min.load();
  return min >= 0 ? min : sched_get_priority_min(SCHED_RR);
}

const char* current_name_or_default() {
  // The name is printed with %s, which must not receive a null pointer.
  const char* name = sup_thread_current_name();
  return name != nullptr ? name : "no name";
}

std::atomic_ref<int32_t> suspend_count(sup_thread_t* thread) {
  // Gives atomic access to a plain field. park reads it without g_suspend_mutex, also from a
  // signal handler, where taking that mutex could deadlock; suspend and resume write it with the
  // mutex held.
  return std::atomic_ref<int32_t>(thread->suspend_count);
}

// Waits until the thread's count is back to 0. Every signal but SIGUSR2 is
// held off meanwhile; SIGUSR2 is blocked outside the park, so one sent
// before the park stays pending and ends it at once. A SIGUSR2 from outside
// (another process) does not end a suspend that no resume has lifted.
void park(sup_thread_t* self) {
  sigset_t only_resume;
  sigfillset(&only_resume);
  sigdelset(&only_resume, SIGUSR2);
  // The sleep comes before the first look at the count, so a park needs a pending or later SIGUSR2
  // to end. sigsuspend changes the mask and sleeps in one step, leaving no gap in which the signal
  // could be lost; its normal return is -1 with EINTR.
  do {
    if (sigsuspend(&only_resume) != -1 || errno != EINTR) {
      sup_assert_line("suspend_handler_private");
    }
  } while (suspend_count(self).load() > 0);
}

void suspend_handler(int signal_number) {
  // The interrupted code may be about to read errno after a failed call, and the calls below can
  // change it.
  int saved_errno = errno;
  if (signal_number != SIGUSR1) {
    sup_assert_line("suspend_handler");
  }
  // Tells the suspender that this thread has left its normal code. It must come before the park,
  // because the suspender waits for it while holding the mutex that a resume needs.
  sem_post(&g_ack_sem);
  if (sup_thread_t* self = sup_thread_current()) {
    park(self);
  }
  errno = saved_errno;
}

void resume_handler(int signal_number) {
  // The handler has nothing else to do: being installed is what makes SIGUSR2 end sigsuspend,
  // where the default action would end the process.
  if (signal_number != SIGUSR2) {
    sup_assert_line("resume_handler");
  }
}

void* sup_thread_entry(void* arg) {
  auto* self = static_cast<sup_thread_t*>(arg);
  int stack_mark = 0;
  int32_t tid = board_gettid();
  // A thread inherits its creator's nice value; the layer's threads run at 0.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
  // Attached early because suspend_handler and sup_thread_current find the record through this
  // key. A failure becomes the thread's exit value, which sup_thread_delete reports after the
  // join.
  int result = pthread_setspecific(g_record_key, self);
  if (result != 0) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
  }
  // The kernel keeps 15 characters of it; the record keeps the whole name.
  prctl(PR_SET_NAME, self->name, 0, 0, 0);
  self->tid = tid;
  // The address of a local in the thread's first function marks about where its stack use begins.
  // It stays valid while entry runs.
  self->stack_mark = &stack_mark;
  pthread_mutex_lock(&g_list_mutex);
  self->next = g_list_head;
  g_list_head = self;
  pthread_mutex_unlock(&g_list_mutex);
  // The creator set the count to 1, so the thread waits here for its first resume. If that resume
  // came earlier, its SIGUSR2 is pending and the park ends at once.
  park(self);
  self->entry(self->arg);
  return nullptr;
}

int init_failure(const char* operation, int error) {
  sup_assert_line(operation);
  return error;
}

int install_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // With the other signals held off inside a handler, SIGUSR1 cannot nest and a SIGUSR2 that
  // arrives before the park stays pending.
  sigfillset(&action.sa_mask);
  // A suspended thread's blocking calls go on where they were once resumed.
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, nullptr) == 0 ? 0 : errno;
}

// The real-time half of the start-up: the main thread above every priority of the layer.
int init_main_thread_priority() {
  constexpr const char* kOperation = "sup_posix_thread_init_rt";
  int policy = 0;
  sched_param param{};
  int result = board_getschedparam(pthread_self(), &policy, &param);
  if (result != 0) {
    return init_failure(kOperation, result);
  }
  errno = 0;
  int min = sched_get_priority_min(SCHED_RR);
  int max = sched_get_priority_max(SCHED_RR);
  if (min == -1 || max == -1) {
    sup_assert_line(kOperation);
    return errno;
  }
  g_rr_min.store(min);
  if (max - min <= kMinimumRrSpan) {
    return init_failure(kOperation, EINVAL);
  }
  // Linux gives SCHED_RR the levels 1 to 99, so the main thread gets 1 + 32 = 33, just above the
  // layer's highest, 32. With exactly 32 levels there is none to spare, and it shares the top one
  // with priority 0.
  param.sched_priority = min + kMainPriorityOffset;
  if (max - min == kSupPriorityCount - 1) {
    param.sched_priority = min + kSupPriorityCount - 1;
    sup_warn_line("only 32 prio\n");
  }
  if (board_setschedparam(pthread_self(), SCHED_RR, &param) != 0) {
    sup_diag_print(
        "[EE] POS (thread %s (%p)) Can't use RT prio, check your system configuration (see "
        "README.linux)",
        current_name_or_default(), static_cast<void*>(sup_thread_current()));
    return EINVAL;
  }
  timespec quantum{};
  if (sched_rr_get_interval(0, &quantum) != 0) {
    return init_failure(kOperation, errno);
  }
  sup_warn_line("RR time quantum %ds %dns\n", static_cast<int>(quantum.tv_sec),
                static_cast<int>(quantum.tv_nsec));
  return 0;
}

int init_default_attr() {
  int result = pthread_attr_init(&g_default_attr);
  if (result != 0) {
    return result;
  }
  // Each step runs only while result is 0, so the first error skips the rest and reaches the one
  // clean-up below.
  result = pthread_attr_setinheritsched(&g_default_attr, PTHREAD_EXPLICIT_SCHED);
  sched_param param{};
  if (result == 0) {
    result = pthread_attr_getschedparam(&g_default_attr, &param);
  }
  size_t guard = 0;
  if (result == 0) {
    result = pthread_attr_getguardsize(&g_default_attr, &guard);
  }
  size_t system_stack = 0;
  if (result == 0) {
    g_guard_size = static_cast<int32_t>(guard);
    sup_warn_line("thread guard size : default %d\n", static_cast<int>(g_guard_size));
    result = pthread_attr_getstacksize(&g_default_attr, &system_stack);
  }
  if (result != 0) {
    pthread_attr_destroy(&g_default_attr);
    return result;
  }
  g_stack_overhead = g_guard_size + kStackOverheadBeyondGuard;
  sup_warn_line("thread stack size : default %d, minimal %d, (system default %d)\n",
                static_cast<int>(kSupDefaultStackSize),
                static_cast<int>(kSupMinimumStackTotal - g_stack_overhead),
                static_cast<int>(static_cast<int32_t>(system_stack) - g_stack_overhead));
  g_default_stack_size.store(kSupDefaultStackSize);
  return 0;
}

void bind_to_cpu0() {
  sup_warn_line("disable smp\n");
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  static_assert(sizeof cpus == kCpuSetBytes);
  // This sets the CPU for threads created later; the second call moves the calling thread itself.
  // A failure of either is reported and start-up goes on.
  if (board_attr_setaffinity(&g_default_attr, kCpuSetBytes, &cpus) != 0) {
    sup_assert_line("sup_posix_thread_init");
  }
  if (board_setaffinity(pthread_self(), kCpuSetBytes, &cpus) != 0) {
    sup_assert_line("sup_posix_thread_init");
  }
}

int init_records_and_signals() {
  // The semaphore and the key must exist before the handlers are installed, because
  // suspend_handler uses both.
  if (sem_init(&g_ack_sem, 0, 0) != 0) {
    return errno;
  }
  int result = pthread_key_create(&g_record_key, nullptr);
  if (result != 0) {
    return result;
  }
  // Opens sup_thread_current, which answers null until now because reading a key that was not
  // created is undefined.
  g_record_key_ready.store(true);
  result = pthread_setspecific(g_record_key, nullptr);
  if (result == 0) {
    result = sup_system_lock_init();
  }
  if (result == 0) {
    result = install_handler(SIGUSR1, suspend_handler);
  }
  if (result == 0) {
    result = install_handler(SIGUSR2, resume_handler);
  }
  if (result == 0) {
    sigset_t block;
    sigemptyset(&block);
    // Blocked in the calling thread and in threads that inherit its mask. sup_thread_create opens
    // SIGUSR1 again for the threads it makes, so those can be stopped.
    sigaddset(&block, SIGRTMIN);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    result = pthread_sigmask(SIG_BLOCK, &block, nullptr);
  }
  return result;
}

// Builds the attribute of a new thread from the process-wide default.
int make_thread_attr(pthread_attr_t* attr, size_t stack_total, int rr_param) {
  int result = pthread_attr_init(attr);
  if (result != 0) {
    return result;
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Carries the CPU choice over from the template. If the set cannot be read or is empty, the
  // attribute keeps its default.
  if (pthread_attr_getaffinity_np(&g_default_attr, sizeof cpus, &cpus) == 0 &&
      CPU_COUNT(&cpus) > 0) {
    pthread_attr_setaffinity_np(attr, sizeof cpus, &cpus);
  }
  sched_param param{};
  param.sched_priority = rr_param;
  // Without explicit scheduling the new thread would inherit its creator's policy and priority,
  // and the values set below would be ignored.
  result = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  if (result == 0) {
    result = pthread_attr_setstacksize(attr, stack_total + kSupInstrumentedStackSlack);
  }
  if (result == 0) {
    result = pthread_attr_setschedpolicy(attr, SCHED_RR);
  }
  if (result == 0) {
    result = pthread_attr_setschedparam(attr, &param);
  }
  // On failure the attribute is already destroyed; on success the caller has to destroy it.
  if (result != 0) {
    pthread_attr_destroy(attr);
  }
  return result;
}

sup_thread_t* take_pool_record() {
  std::lock_guard lock(g_pool_mutex);
  // `link` holds the address of the pointer that leads to a block, so starting the list and
  // appending to it are the same assignment. The walk ends at the first block with a free slot, or
  // at the end.
  os_thread_pool_block_t** link = &g_pool_head;
  while (*link != nullptr && (*link)->used == kPoolBlockFull) {
    link = &(*link)->next;
  }
  if (*link == nullptr) {
    *link = static_cast<os_thread_pool_block_t*>(std::calloc(1, sizeof(os_thread_pool_block_t)));
    if (*link == nullptr) {
      return nullptr;
    }
  }
  os_thread_pool_block_t* block = *link;
  // Picks the lowest free slot: with used 7 the lowest clear bit is 3, so records[3] is taken and
  // used becomes 15. Full blocks were passed over, so the argument is not 0, for which
  // __builtin_ctz is undefined.
  int slot = __builtin_ctz(~block->used);
  block->used |= 1u << slot;
  return &block->records[slot];
}

}  // namespace

int sup_posix_thread_init() {
  // Real-time scheduling is tried first, and nothing else is set up without it. The default
  // attribute must exist before bind_to_cpu0 stores the CPU set in it.
  int result = init_main_thread_priority();
  if (result != 0) {
    return result;
  }
  result = init_default_attr();
  if (result != 0) {
    return init_failure("sup_posix_thread_init", result);
  }
  bind_to_cpu0();
  result = init_records_and_signals();
  if (result != 0) {
    pthread_attr_destroy(&g_default_attr);
    return init_failure("sup_posix_thread_init", result);
  }
  return 0;
}

int sup_thread_create(sup_thread_t** handle, sup_thread_t* record, int32_t priority,
                      sup_thread_entry_t entry, void* arg, int32_t stack_size, const char* name) {
  constexpr const char* kOperation = "sup_thread_create";
  if (handle == nullptr || record == nullptr) {
    return init_failure(kOperation, EINVAL);
  }
  if (priority >= kSupPriorityCount) {
    return EINVAL;
  }
  if (g_default_stack_size.load() == 0) {
    sup_assert_line(kOperation);
  }
  // Callers ask for usable bytes and the overhead comes on top: 16384 with an overhead of 8192
  // gives a total of 24576. The record later stores the usable part, after any raise to the
  // minimum.
  int32_t requested = stack_size == 0 ? kSupDefaultStackSize : stack_size;
  int32_t total = requested + g_stack_overhead;
  if (total < kSupMinimumStackTotal) {
    total = kSupMinimumStackTotal;
    sup_warn_line("stack size %d is too small, setting to %d\n", static_cast<int>(requested),
                  static_cast<int>(kSupMinimumStackTotal - g_stack_overhead));
  }
  pthread_attr_t attr;
  // The scale is turned round, because SCHED_RR favours larger numbers while 0 is the most urgent
  // here. With a minimum of 1, priority 0 becomes 32 and priority 31 becomes 1.
  int result = make_thread_attr(&attr, static_cast<size_t>(total),
                                rr_min() + kSupPriorityCount - 1 - priority);
  if (result != 0) {
    return init_failure(kOperation, result);
  }

  // The new thread inherits this mask: SIGRTMIN and SIGUSR2 held off, SIGUSR1 open.
  sigset_t creator_mask;
  // The mask is set in the creator so that it holds from the child's first instruction. If the
  // child blocked SIGUSR2 itself, an early resume could be handled before the park and leave it
  // asleep.
  pthread_sigmask(SIG_SETMASK, nullptr, &creator_mask);
  sigset_t child_mask = creator_mask;
  sigaddset(&child_mask, SIGRTMIN);
  sigaddset(&child_mask, SIGUSR2);
  sigdelset(&child_mask, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &child_mask, nullptr);

  // The record is filled before the thread exists, since it may run at once and read it. A count
  // of 1 makes it start suspended; tid and stack_mark are written by the thread itself.
  record->suspend_count = 1;
  record->arg = arg;
  record->stack_size = total - g_stack_overhead;
  record->name = name;
  record->entry = entry;
  record->priority = priority;
  record->next = nullptr;
  record->tid = 0;
  record->stack_mark = nullptr;
  result = board_thread_create(&record->thread, &attr, sup_thread_entry, record);
  if (result == 0) {
    *handle = record;
  }
  pthread_sigmask(SIG_SETMASK, &creator_mask, nullptr);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    return init_failure(kOperation, result);
  }
  return 0;
}

int os_thread_start(sup_thread_entry_t entry, void* arg, sup_thread_t** handle, int32_t priority,
                    const char* name, void* /*stack_area*/, int32_t stack_size, ...) {
  sup_thread_t* record = take_pool_record();
  if (record == nullptr) {
    return init_failure("os_thread_start", ENOMEM);
  }
  // Creation leaves the thread parked, and the resume below lets it go. The stack area and the
  // trailing arguments are not used.
  int result = sup_thread_create(handle, record, priority, entry, arg, stack_size, name);
  if (result != 0) {
    return result;
  }
  return sup_thread_resume(record);
}

int sup_thread_suspend(sup_thread_t* thread) {
  constexpr const char* kOperation = "sup_thread_suspend";
  if (thread == nullptr) {
    return init_failure(kOperation, EINVAL);
  }
  // A thread cannot wait for its own acknowledge, so it raises its count and parks without
  // SIGUSR1. The mutex is released first because the thread that resumes it needs it.
  if (thread == sup_thread_current()) {
    sup_warn_line("suspending current thread, possible deadlock\n");
    pthread_mutex_lock(&g_suspend_mutex);
    int32_t count = suspend_count(thread).load();
    if (count != -1) {
      suspend_count(thread).store(count + 1);
    }
    pthread_mutex_unlock(&g_suspend_mutex);
    park(thread);
    return 0;
  }
  int result = 0;
  pthread_mutex_lock(&g_suspend_mutex);
  int32_t count = suspend_count(thread).load();
  if (count != -1) {
    suspend_count(thread).store(count + 1);
    // Only the step from 0 to 1 sends a signal. A second suspend just raises the count to 2, and
    // then two resumes are needed. A count of -1 is left as it is.
    if (count == 0) {
      result = pthread_kill(thread->thread, SIGUSR1);
      if (result == 0) {
        while (sem_wait(&g_ack_sem) != 0 && errno == EINTR) {
        }
      } else {
        // No thread to stop: waiting for its acknowledge would hang us.
        suspend_count(thread).store(count);
      }
    }
  }
  pthread_mutex_unlock(&g_suspend_mutex);
  if (result != 0) {
    return init_failure(kOperation, result);
  }
  return 0;
}

int sup_thread_resume(sup_thread_t* thread) {
  constexpr const char* kOperation = "sup_thread_resume";
  if (thread == nullptr) {
    return init_failure(kOperation, EINVAL);
  }
  int result = 0;
  pthread_mutex_lock(&g_suspend_mutex);
  int32_t count = suspend_count(thread).load();
  if (count > 0) {
    // Lowered before the signal is sent, because park checks the count on waking and would sleep
    // again on the old value. Going from 2 to 1 sends nothing; going from 1 to 0 sends SIGUSR2.
    // Resuming at 0 changes nothing, so extra resumes are not saved up.
    suspend_count(thread).store(count - 1);
    if (count == 1) {
      result = pthread_kill(thread->thread, SIGUSR2);
    }
  }
  pthread_mutex_unlock(&g_suspend_mutex);
  if (result != 0) {
    return init_failure(kOperation, result);
  }
  return 0;
}

int sup_thread_setpriority(sup_thread_t* thread, int32_t priority) {
  constexpr const char* kOperation = "sup_thread_setpriority";
  if (thread == nullptr) {
    return init_failure(kOperation, EINVAL);
  }
  if (priority >= kSupPriorityCount) {
    return EINVAL;
  }
  sched_param param{};
  param.sched_priority = rr_min() + kSupPriorityCount - 1 - priority;
  int result = board_setschedparam(thread->thread, SCHED_RR, &param);
  if (result != 0) {
    return init_failure(kOperation, result);
  }
  // The record follows only after the system has accepted the change.
  thread->priority = priority;
  setpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid), 0);
  return 0;
}

int sup_thread_getpriority(sup_thread_t* thread) {
  constexpr const char* kOperation = "sup_thread_getpriority";
  if (thread == nullptr) {
    sup_assert_line(kOperation);
    return -1;
  }
  int policy = 0;
  sched_param param{};
  if (board_getschedparam(thread->thread, &policy, &param) != 0) {
    sup_assert_line(kOperation);
    return -1;
  }
  int min = rr_min();
  // Undoes the mapping of sup_thread_create: with a minimum of 1, level 31 gives 1 + 31 - 31 = 1
  // and level 1 gives 31. Levels of 32 and above, the main thread's 33 among them, read as
  // priority 0.
  int priority = param.sched_priority <= kSupPriorityCount - 1
                     ? min + kSupPriorityCount - 1 - param.sched_priority
                     : 0;
  if (priority < 0 || priority >= kSupPriorityCount) {
    sup_assert_line(kOperation);
    return -1;
  }
  if (policy != SCHED_RR) {
    sup_assert_line(kOperation);
  }
  return priority;
}

sup_thread_t* sup_thread_current() {
  if (!g_record_key_ready.load()) {
    return nullptr;
  }
  return static_cast<sup_thread_t*>(pthread_getspecific(g_record_key));
}

const char* sup_thread_current_name() {
  sup_thread_t* self = sup_thread_current();
  return self != nullptr ? self->name : nullptr;
}

int sup_thread_kill(sup_thread_t* thread) {
  if (thread == nullptr) {
    return EINVAL;
  }
  // This only requests cancellation. The thread may run on to a cancellation point, and
  // sup_thread_delete is still needed to join it.
  return pthread_cancel(thread->thread);
}

int sup_thread_delete(sup_thread_t* thread) {
  constexpr const char* kOperation = "sup_thread_delete";
  if (thread == nullptr) {
    return init_failure(kOperation, EINVAL);
  }
  void* exit_value = nullptr;
  // After the join the thread can no longer use its record or add itself to the list. The call
  // blocks until the thread ends, so one that stays suspended and is not cancelled keeps it
  // waiting.
  int result = pthread_join(thread->thread, &exit_value);
  if (result != 0) {
    return init_failure(kOperation, result);
  }
  // A normal return and sup_thread_exit both give null, so another value, such as the error code
  // from sup_thread_entry, is reported. The deletion still goes on.
  if (exit_value != nullptr && exit_value != PTHREAD_CANCELED) {
    sup_assert_line(kOperation);
  }
  pthread_mutex_lock(&g_list_mutex);
  // Working on the link rather than the record lets the head be removed like any other entry. A
  // thread that ended before listing itself is simply not found.
  for (sup_thread_t** link = &g_list_head; *link != nullptr; link = &(*link)->next) {
    if (*link == thread) {
      *link = thread->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_list_mutex);
  return 0;
}

void sup_thread_exit() {
  pthread_exit(nullptr);
}

void sup_thread_yield() {
  sched_yield();
}

int sup_thread_alloc(pthread_key_t* key) {
  // The key gets no destructor, so values still stored when a thread ends are not freed by it.
  int result = key == nullptr ? EINVAL : pthread_key_create(key, nullptr);
  return result == 0 ? 0 : init_failure("sup_thread_alloc", result);
}

int sup_thread_free(pthread_key_t key) {
  int result = pthread_key_delete(key);
  return result == 0 ? 0 : init_failure("sup_thread_free", result);
}

int sup_thread_setdata(pthread_key_t key, void* value) {
  int result = pthread_setspecific(key, value);
  return result == 0 ? 0 : init_failure("sup_thread_setdata", result);
}

void* sup_thread_getdata(pthread_key_t key) {
  // Null means that this thread has stored nothing under the key, or has stored null.
  return pthread_getspecific(key);
}

int32_t sup_thread_stack_overhead() {
  return g_stack_overhead;
}

int32_t sup_thread_default_stack_size() {
  return g_default_stack_size.load();
}
