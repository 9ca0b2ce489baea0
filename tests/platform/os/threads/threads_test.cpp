/*
 * Exercises the OS layer's threads and diagnostics with real threads in the test process. Most
 * tests create or start a thread, watch it through its record and through atomics that its body
 * writes, and then delete it, which joins it. A created thread is parked with a suspend count of 1
 * until it is resumed, whereas os_thread_start resumes it as well. The diagnostic hook is
 * process-wide, so tests that look at messages install a capture for their own duration. The
 * layer's start-up has already run in the global test environment.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/os/sup_mutex.h"
#include "platform/os/sup_thread.h"
#include "tests/platform/os/threads/diag_capture.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

// Records handed to the layer are never freed by it; keep them for the
// whole test process.
sup_thread_t* new_record() {
  // A deque keeps its elements in place when it grows at the end, so pointers handed out earlier
  // stay valid.
  static std::deque<sup_thread_t> records;
  return &records.emplace_back();
}

void returns_at_once(void* /*arg*/) {}

// Starts a parked thread, lets it run its (empty) body and joins it.
void run_and_join(sup_thread_t* thread) {
  ASSERT_EQ(sup_thread_resume(thread), 0);
  ASSERT_EQ(sup_thread_delete(thread), 0);
}

// The default hook takes a va_list, so this wrapper turns ordinary arguments into one. It returns
// the result as text.
std::string call_default_hook(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = sup_system_diag_default(format, args);
  va_end(args);
  return std::to_string(result);
}

TEST(SupDiag, AssertionLineNamesMainThreadAsNoNameWithoutLineEnd) {
  DiagCapture capture;
  // The main thread was not created by the layer and has no record, which is why its lines say "no
  // name".
  EXPECT_EQ(sup_thread_current(), nullptr);
  EXPECT_EQ(sup_thread_current_name(), nullptr);
  sup_assert_line("main");
  sup_assert_line("main");
  std::string one = expected_prefix("EE", "no name", nullptr) + "main : assertion";
  // Two calls give the same text twice with nothing in between, which shows that the line has no
  // end of its own.
  EXPECT_EQ(capture.text(), one + one);
}

TEST(SupDiag, PrintWithoutHookReturnsZero) {
  sup_system_set_diag(nullptr);
  EXPECT_EQ(sup_diag_print("%d", 5), 0);
  // The hook is shared by the whole process, so the default goes back in for the tests that
  // follow.
  sup_system_set_diag(sup_system_diag_default);
}

TEST(SupDiag, DefaultHookWritesToStderrAndRejectsNullFormat) {
  ::testing::internal::CaptureStderr();
  std::string count = call_default_hook("x%dy\n", 42);
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "x42y\n");
  // The result is the number of characters written: x, 4, 2, y and the line end.
  EXPECT_EQ(count, "5");

  // The null format's own assertion line goes through the (default) hook too.
  ::testing::internal::CaptureStderr();
  std::string refused = call_default_hook(nullptr);
  written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, "22");
  EXPECT_EQ(written,
            expected_prefix("EE", "no name", nullptr) + "sup_system_diag_default : assertion");
}

TEST(SupThreadInit, ReportsGuardAndStackSizes) {
  // Start-up ran before any test and is not repeated, so its messages come from the environment's
  // saved text.
  const std::string& text = OsEnvironment::init_text();
  int32_t overhead = sup_thread_stack_overhead();
  EXPECT_EQ(sup_thread_default_stack_size(), 6144);
  ASSERT_GE(overhead, 4096);
  std::string no_name = expected_prefix("WW", "no name", nullptr);
  EXPECT_NE(text.find(no_name + "RR time quantum "), std::string::npos) << text;
  // The overhead is the guard plus 4096 bytes. With an overhead of 8192 the guard reported here is
  // 4096.
  EXPECT_NE(
      text.find(no_name + "thread guard size : default " + std::to_string(overhead - 4096) + "\n"),
      std::string::npos)
      << text;
  // The smallest usable stack is what remains of 16384 after the overhead: 16384 - 8192 = 8192
  // with a one-page guard. The system default differs between machines, so the match stops before
  // its number.
  EXPECT_NE(text.find(no_name + "thread stack size : default 6144, minimal " +
                      std::to_string(16384 - overhead) + ", (system default "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(no_name + "disable smp\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[EE]"), std::string::npos) << text;
}

// A requested stack size, the total expected once the overhead is added, and the warning, if any.
struct StackCase {
  int32_t requested;
  int32_t expected_total;
  const char* warning;  // nullptr: none
};

class SupThreadStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(SupThreadStack, AddsOverheadAndRaisesSmallStacks) {
  // The sizes below assume the usual one-page guard.
  ASSERT_EQ(sup_thread_stack_overhead(), 8192);
  const StackCase& c = GetParam();
  DiagCapture capture;
  sup_thread_t* handle = nullptr;
  sup_thread_t* record = new_record();
  ASSERT_EQ(sup_thread_create(&handle, record, 20, returns_at_once, nullptr, c.requested, "stk"),
            0);
  EXPECT_EQ(handle, record);
  // The record holds the usable size without the overhead: a request of 30000 is stored as such
  // and totals 38192.
  EXPECT_EQ(record->stack_size + sup_thread_stack_overhead(), c.expected_total);
  pthread_attr_t attr;
  // Asks the C library for the real stack, so that the check does not rest on the record alone.
  // The attributes it fills in must be destroyed afterwards.
  ASSERT_EQ(pthread_getattr_np(record->thread, &attr), 0);
  size_t actual = 0;
  pthread_attr_getstacksize(&attr, &actual);
  pthread_attr_destroy(&attr);
  // This slack is part of the real stack but not of the expected totals, so it comes off before
  // the comparison.
  actual -= kSupInstrumentedStackSlack;
  // The C library keeps the size, less its alignment of the stack top.
  EXPECT_LE(actual, static_cast<size_t>(c.expected_total));
  // The loss to alignment must stay under one page: for 16384 the real size lies above 12288 and
  // at most at 16384.
  EXPECT_GT(actual + 4096, static_cast<size_t>(c.expected_total));
  std::string expected =
      c.warning != nullptr ? expected_prefix("WW", "no name", nullptr) + c.warning : "";
  EXPECT_EQ(capture.text(), expected);
  run_and_join(record);
}

// A request of 0 takes the default of 6144, which is below the minimum and is raised to 8192,
// giving 16384 in all. 4000 is raised in the same way. 8192 is just enough and 30000 is kept, both
// without a warning.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SupThreadStack,
    ::testing::Values(StackCase{0, 16384, "stack size 6144 is too small, setting to 8192\n"},
                      StackCase{4000, 16384, "stack size 4000 is too small, setting to 8192\n"},
                      StackCase{8192, 16384, nullptr}, StackCase{30000, 38192, nullptr}));

TEST(SupThreadCreate, RejectsNullArgumentsAndPriorityAbove31) {
  DiagCapture capture;
  sup_thread_t* handle = nullptr;
  // Each null, the handle's address or the record, gives 22 (EINVAL) and one assertion line.
  EXPECT_EQ(sup_thread_create(nullptr, new_record(), 3, returns_at_once, nullptr, 0, "x"), 22);
  EXPECT_EQ(sup_thread_create(&handle, nullptr, 3, returns_at_once, nullptr, 0, "x"), 22);
  std::string assertion =
      expected_prefix("EE", "no name", nullptr) + "sup_thread_create : assertion";
  EXPECT_EQ(capture.text(), assertion + assertion);

  capture.clear();
  sup_thread_t* record = new_record();
  // 32 is the first priority out of range. It is refused without a message, and neither the handle
  // nor the record is touched.
  EXPECT_EQ(sup_thread_create(&handle, record, 32, returns_at_once, nullptr, 8192, "x"), 22);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(record->name, nullptr);
  EXPECT_EQ(capture.text(), "");
}

// Shared between a ticking thread and the test; the growing count is the sign that the thread
// really runs.
struct Worker {
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
};

// Looks at the stop flag once per tick, about every millisecond, so a stop takes effect soon after
// the thread is running.
void tick_until_stopped(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  while (!worker->stop.load()) {
    worker->ticks.fetch_add(1);
    sup_thread_delay(1);
  }
}

// A thread that ticks while it runs; it is stopped again and joined at the end.
class RunningThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(os_thread_start(tick_until_stopped, &worker_, &thread_, 20, "ticker", nullptr, 8192),
              0);
    // Seeing the first tick proves that the body has been entered, so the tests start from a
    // thread that is surely running.
    ASSERT_TRUE(wait_until([&] { return worker_.ticks.load() > 0; }));
  }
  void TearDown() override {
    // The flag is set before the resumes, so the thread finds it as soon as it runs again.
    worker_.stop.store(true);
    // A test that ended early may leave several suspends in place, and one resume takes back only
    // one. The join below would wait forever on a thread that is still stopped.
    while (std::atomic_ref(thread_->suspend_count).load() > 0) {
      sup_thread_resume(thread_);
    }
    EXPECT_EQ(sup_thread_delete(thread_), 0);
  }
  // A stopped thread does not tick while the main thread waits.
  bool stays_stopped() {
    int before = worker_.ticks.load();
    // A running thread would tick many times in 100 ms, so an unchanged count means it is stopped.
    sup_thread_delay(100);
    return worker_.ticks.load() == before;
  }
  bool runs_again() {
    int before = worker_.ticks.load();
    // Asks for more than two new ticks, so a single step that was already under way cannot pass
    // for running.
    return wait_until([&] { return worker_.ticks.load() > before + 2; });
  }
  Worker worker_;
  sup_thread_t* thread_ = nullptr;
};

TEST_F(RunningThread, StartedThreadKnowsItsRecordAndTid) {
  EXPECT_EQ(thread_->suspend_count, 0);
  EXPECT_EQ(std::string(thread_->name), "ticker");
  EXPECT_GT(thread_->tid, 0);
  // Shows that the tid belongs to the new thread and not to the main thread that started it.
  EXPECT_NE(thread_->tid, board_gettid());
  EXPECT_NE(thread_->stack_mark, nullptr);
  EXPECT_EQ(thread_->stack_size, 8192);
}

TEST_F(RunningThread, TwoSuspendsNeedTwoResumes) {
  // Suspends are counted: 2 after these calls, 1 after the first resume with the thread still
  // stopped, and 0 after the second.
  ASSERT_EQ(sup_thread_suspend(thread_), 0);
  ASSERT_EQ(sup_thread_suspend(thread_), 0);
  EXPECT_EQ(thread_->suspend_count, 2);
  EXPECT_TRUE(stays_stopped());
  ASSERT_EQ(sup_thread_resume(thread_), 0);
  EXPECT_EQ(thread_->suspend_count, 1);
  EXPECT_TRUE(stays_stopped());
  ASSERT_EQ(sup_thread_resume(thread_), 0);
  EXPECT_EQ(thread_->suspend_count, 0);
  EXPECT_TRUE(runs_again());
  // A resume of a running thread changes nothing.
  EXPECT_EQ(sup_thread_resume(thread_), 0);
  EXPECT_EQ(thread_->suspend_count, 0);
  // The extra resume must not be saved up: if it were, this suspend would be cancelled at once and
  // the thread would go on ticking.
  ASSERT_EQ(sup_thread_suspend(thread_), 0);
  EXPECT_TRUE(stays_stopped());
  ASSERT_EQ(sup_thread_resume(thread_), 0);
  EXPECT_TRUE(runs_again());
}

TEST_F(RunningThread, StraySigusr2DoesNotLiftASuspend) {
  ASSERT_EQ(sup_thread_suspend(thread_), 0);
  // SIGUSR2 is the signal that wakes a suspended thread. Sent directly, it leaves the suspend
  // count alone, so the thread has to go back to waiting.
  ASSERT_EQ(pthread_kill(thread_->thread, SIGUSR2), 0);
  EXPECT_TRUE(stays_stopped());
  ASSERT_EQ(sup_thread_resume(thread_), 0);
  EXPECT_TRUE(runs_again());
}

TEST_F(RunningThread, PriorityReadsBackAndRejects32) {
  EXPECT_EQ(sup_thread_getpriority(thread_), 20);
  EXPECT_EQ(sup_thread_setpriority(thread_, 9), 0);
  EXPECT_EQ(sup_thread_getpriority(thread_), 9);
  DiagCapture capture;
  // The refused value is not stored: the priority stays at 9 and no message is written.
  EXPECT_EQ(sup_thread_setpriority(thread_, 32), 22);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(sup_thread_getpriority(thread_), 9);
}

// Layer priorities run the other way from the system's: 0 is the most urgent and 31 the least. The
// offset above the minimum is 31 - priority, so 9 gives 22.
TEST(SupThreadPriority, MapsToRoundRobinParameters) {
  struct Case {
    int32_t priority;
    int offset_above_min;
  };
  const int min = sched_get_priority_min(SCHED_RR);
  for (Case c : {Case{9, 22}, Case{31, 0}, Case{0, 31}}) {
    sup_thread_t* handle = nullptr;
    sup_thread_t* record = new_record();
    ASSERT_EQ(sup_thread_create(&handle, record, c.priority, returns_at_once, nullptr, 8192, "p"),
              0);
    int policy = 0;
    sched_param param{};
    // Asks through the board, which may stand in for a system that does not grant SCHED_RR. The
    // thread is still parked, so the parameters are already set before its body runs.
    ASSERT_EQ(board_getschedparam(record->thread, &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(param.sched_priority, min + c.offset_above_min) << c.priority;
    EXPECT_EQ(sup_thread_getpriority(record), c.priority);
    run_and_join(record);
  }
}

TEST(SupThreadPriority, NullRecordsAreRefused) {
  DiagCapture capture;
  // A priority query has no room for an error code beside real priorities, so it gives -1; the
  // other calls return 22.
  EXPECT_EQ(sup_thread_getpriority(nullptr), -1);
  EXPECT_EQ(sup_thread_setpriority(nullptr, 3), 22);
  EXPECT_EQ(sup_thread_suspend(nullptr), 22);
  EXPECT_EQ(sup_thread_resume(nullptr), 22);
  EXPECT_EQ(sup_thread_kill(nullptr), 22);
  EXPECT_EQ(sup_thread_delete(nullptr), 22);
  EXPECT_NE(capture.text().find("sup_thread_getpriority : assertion"), std::string::npos);
}

// Carries the thread's own record out to the test, and whether it got past its suspend.
struct SelfSuspender {
  std::atomic<bool> resumed{false};
  sup_thread_t* self = nullptr;
};

void suspend_myself(void* arg) {
  auto* state = static_cast<SelfSuspender*>(arg);
  state->self = sup_thread_current();
  // The call returns only after another thread has resumed this one, so the flag below cannot be
  // set while it is parked.
  EXPECT_EQ(sup_thread_suspend(state->self), 0);
  state->resumed.store(true);
}

TEST(SupThreadSuspend, SelfSuspendWarnsStopsAndRunsAfterOneResume) {
  DiagCapture capture;
  SelfSuspender state;
  sup_thread_t* thread = nullptr;
  ASSERT_EQ(os_thread_start(suspend_myself, &state, &thread, 20, "selfstop", nullptr, 8192), 0);
  ASSERT_TRUE(wait_until([&] { return std::atomic_ref(thread->suspend_count).load() == 1; }));
  // The pointer is written before the suspend count rises, so it may be read only once the wait
  // above has seen the 1.
  EXPECT_EQ(state.self, thread);
  // Leaves enough time for a suspend that does not hold to show itself through the flag.
  sup_thread_delay(100);
  EXPECT_FALSE(state.resumed.load());
  // The warning is written by the thread itself, so its prefix has the thread's name and record,
  // unlike lines from the main thread.
  EXPECT_EQ(capture.text(), expected_prefix("WW", "selfstop", thread) +
                                "suspending current thread, possible deadlock\n");
  ASSERT_EQ(sup_thread_resume(thread), 0);
  EXPECT_TRUE(wait_until([&] { return state.resumed.load(); }));
  EXPECT_EQ(sup_thread_delete(thread), 0);
}

struct SeenNames {
  std::string record;
  std::string kernel;
};

// Runs in the new thread, since both names and the prefix of the warning depend on which thread
// asks.
void report_name(void* arg) {
  auto* out = static_cast<SeenNames*>(arg);
  out->record = sup_thread_current_name();
  // The kernel writes up to 16 bytes here, the ending zero included.
  char kernel[16] = {};
  prctl(PR_GET_NAME, kernel, 0, 0, 0);
  out->kernel = kernel;
  sup_warn_line("hello %d\n", 7);
}

TEST(SupThreadCreate, ThreadRunsOnlyAfterResumeAndKeepsItsWholeName) {
  DiagCapture capture;
  SeenNames seen;
  sup_thread_t* handle = nullptr;
  sup_thread_t* record = new_record();
  const char* long_name = "ATcodec_Commands_Server";
  ASSERT_EQ(sup_thread_create(&handle, record, 10, report_name, &seen, 8192, long_name), 0);
  // A new thread starts out with one suspend, which the first resume takes back. The pause that
  // follows would give the body time to fill in the names if it were not parked.
  EXPECT_EQ(record->suspend_count, 1);
  sup_thread_delay(50);
  EXPECT_EQ(seen.record, "");
  ASSERT_EQ(sup_thread_resume(record), 0);
  ASSERT_EQ(sup_thread_delete(record), 0);
  EXPECT_EQ(seen.record, long_name);
  // The kernel keeps 15 characters of a thread's name.
  EXPECT_EQ(seen.kernel, "ATcodec_Command");
  // The message prefix uses the whole name from the record, not the shortened one the kernel
  // keeps.
  EXPECT_EQ(capture.text(), expected_prefix("WW", long_name, record) + "hello 7\n");
}

// Packs three answers into one number: 1 for SIGRTMIN held off, 2 for SIGUSR2 held off, 4 for
// SIGUSR1 let through. A wrong result thus shows which signal is at fault.
void check_signal_mask(void* arg) {
  auto* ok = static_cast<std::atomic<int>*>(arg);
  sigset_t mask;
  // With a null new set the call only reads the thread's mask, whatever its first argument says.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  int bits = (sigismember(&mask, SIGRTMIN) == 1 ? 1 : 0) |
             (sigismember(&mask, SIGUSR2) == 1 ? 2 : 0) |
             (sigismember(&mask, SIGUSR1) == 0 ? 4 : 0);
  ok->store(bits);
}

TEST(SupThreadCreate, NewThreadsHoldOffAlarmAndResumeSignalsButTakeSuspend) {
  std::atomic<int> bits{-1};
  sup_thread_t* thread = nullptr;
  ASSERT_EQ(os_thread_start(check_signal_mask, &bits, &thread, 20, "mask", nullptr, 8192), 0);
  ASSERT_EQ(sup_thread_delete(thread), 0);
  // 1 + 2 + 4 = 7 means all three are as required; the starting value of -1 would show that the
  // body never ran.
  EXPECT_EQ(bits.load(), 7);
}

// No record is given to os_thread_start, so each comes from the layer's pool. All forty threads
// are started before any is deleted, so no record could be handed out twice merely because it was
// free again.
TEST(OsThreadStart, PoolGivesDistinctRecordsBeyondOneBlock) {
  std::vector<sup_thread_t*> started;
  for (int i = 0; i < 40; ++i) {
    sup_thread_t* thread = nullptr;
    ASSERT_EQ(os_thread_start(returns_at_once, nullptr, &thread, 25, "pool", nullptr, 8192), 0);
    started.push_back(thread);
  }
  for (size_t i = 0; i < started.size(); ++i) {
    for (size_t j = i + 1; j < started.size(); ++j) {
      ASSERT_NE(started[i], started[j]);
    }
    EXPECT_EQ(sup_thread_delete(started[i]), 0);
  }
}

TEST(OsThreadStart, FailedCreationResumesNothing) {
  sup_thread_t* thread = nullptr;
  // Priority 40 is above 31, so the creation fails with 22 and there is no thread to resume; the
  // caller's pointer stays null.
  EXPECT_EQ(os_thread_start(returns_at_once, nullptr, &thread, 40, "bad", nullptr, 8192), 22);
  EXPECT_EQ(thread, nullptr);
}

TEST(SupThreadData, KeysHoldPerThreadValues) {
  pthread_key_t key;
  ASSERT_EQ(sup_thread_alloc(&key), 0);
  int value = 3;
  // A new key reads as null in every thread until that thread sets its own value.
  EXPECT_EQ(sup_thread_getdata(key), nullptr);
  ASSERT_EQ(sup_thread_setdata(key, &value), 0);
  EXPECT_EQ(sup_thread_getdata(key), &value);
  // Freeing the key does not touch the value, which is a local variable here.
  EXPECT_EQ(sup_thread_free(key), 0);
}

}  // namespace
