/*
 * Checks the mutex, condition, clock, system lock and reboot calls of the OS layer by their return
 * codes and by the diagnostic text they leave. The fixture captures that text, so a test can
 * require silence for ordinary outcomes such as busy or timed out, and an assertion line for
 * misuse. Where ownership matters, a second thread makes the attempt, because the result depends
 * on which thread holds the lock. Deadlines are absolute wall-clock milliseconds, built from
 * sup_time_current.
 */
#include "platform/os/sup_mutex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "board/sim/sim_device.h"
#include "platform/os/sup_sync.h"
#include "tests/platform/os/sync/sync_test_support.h"

namespace {

using sync_test::DiagTest;

// The layer returns error numbers as positive values; these are the Linux values of EBUSY,
// ETIMEDOUT and EINVAL.
constexpr int kBusy = 16;
constexpr int kTimedOut = 110;
constexpr int kInvalid = 22;

// Runs `body` on another thread and gives its result.
int on_other_thread(const std::function<int()>& body) {
  return std::async(std::launch::async, body).get();
}

using MutexTest = DiagTest;

TEST_F(MutexTest, PastDeadlineTimesOutAtOnceWithoutAssertionLine) {
  // One second ago on the clock that the timed calls measure their deadlines against.
  const uint64_t past = sup_time_current() - 1000;

  sup_mutex_t held;
  ASSERT_EQ(sup_mutex_init(&held, 0), 0);
  ASSERT_EQ(sup_mutex_lock(&held), 0);
  sup_mutex_t bound;
  ASSERT_EQ(sup_mutex_init(&bound, 0), 0);
  sup_cond_t cond;
  ASSERT_EQ(sup_cond_init(&cond, &bound), 0);
  sup_sem_t sem;
  ASSERT_EQ(sup_sem_init(&sem, 0), 0);
  sup_mbox2_t ring;
  ASSERT_EQ(sup_mbox2_create(&ring, 4, 2), 0);

  const uint64_t start = sync_test::monotonic_us();
  // This thread already owns the mutex, so the attempt has to come from another one to meet a lock
  // held by somebody else.
  EXPECT_EQ(on_other_thread([&] { return sup_mutex_timedlock(&held, past); }), kTimedOut);
  // A condition wait needs its mutex held by the caller. The unlock afterwards succeeds because
  // the wait takes the mutex back even when it times out.
  ASSERT_EQ(sup_mutex_lock(&bound), 0);
  EXPECT_EQ(sup_cond_timedwait(&cond, past), kTimedOut);
  ASSERT_EQ(sup_mutex_unlock(&bound), 0);
  EXPECT_EQ(sup_sem_timedwait(&sem, past), kTimedOut);
  uint8_t message[4] = {};
  EXPECT_EQ(sup_mbox2_timedget(&ring, message, past), kTimedOut);
  // Generous bound: "at once" only has to beat any real wait.
  EXPECT_LT(sync_test::monotonic_us() - start, 5000000u);
  EXPECT_EQ(diag(), "");

  sup_mbox2_destroy(&ring);
  sup_sem_destroy(&sem);
  sup_cond_destroy(&cond);
  sup_mutex_destroy(&bound);
  sup_mutex_unlock(&held);
  sup_mutex_destroy(&held);
}

TEST_F(MutexTest, RecursiveMutexLocksTwiceAndNeedsTwoUnlocks) {
  sup_mutex_t mutex;
  ASSERT_EQ(sup_mutex_init(&mutex, 1), 0);
  ASSERT_EQ(sup_mutex_lock(&mutex), 0);
  ASSERT_EQ(sup_mutex_lock(&mutex), 0);
  ASSERT_EQ(sup_mutex_unlock(&mutex), 0);
  // One of two locks has been undone, so the mutex still belongs to this thread and others find it
  // busy.
  EXPECT_EQ(on_other_thread([&] { return sup_mutex_trylock(&mutex); }), kBusy);
  ASSERT_EQ(sup_mutex_unlock(&mutex), 0);
  EXPECT_EQ(on_other_thread([&] {
              int result = sup_mutex_trylock(&mutex);
              if (result == 0) {
                // The thread that took the lock must release it before it ends, or the mutex would
                // still be held when it is destroyed below.
                sup_mutex_unlock(&mutex);
              }
              return result;
            }),
            0);
  EXPECT_EQ(sup_mutex_destroy(&mutex), 0);
  EXPECT_EQ(diag(), "");
}

TEST_F(MutexTest, DefaultMutexHeldBySameThreadIsBusy) {
  sup_mutex_t mutex;
  ASSERT_EQ(sup_mutex_init(&mutex, 0), 0);
  ASSERT_EQ(sup_mutex_lock(&mutex), 0);
  EXPECT_EQ(sup_mutex_trylock(&mutex), kBusy);
  ASSERT_EQ(sup_mutex_unlock(&mutex), 0);
  EXPECT_EQ(sup_mutex_destroy(&mutex), 0);
  EXPECT_EQ(diag(), "");
}

TEST_F(MutexTest, TimedLockGetsMutexReleasedBeforeDeadline) {
  sup_mutex_t mutex;
  ASSERT_EQ(sup_mutex_init(&mutex, 0), 0);
  ASSERT_EQ(sup_mutex_lock(&mutex), 0);
  std::promise<void> trying;
  auto locker = std::async(std::launch::async, [&] {
    // Signalled just before the lock attempt, so the release may come before or during the wait.
    // Both orders must give 0, and the 60 second deadline only matters if the wakeup is lost.
    trying.set_value();
    int result = sup_mutex_timedlock(&mutex, sup_time_current() + 60000);
    if (result == 0) {
      sup_mutex_unlock(&mutex);
    }
    return result;
  });
  trying.get_future().wait();
  ASSERT_EQ(sup_mutex_unlock(&mutex), 0);
  EXPECT_EQ(locker.get(), 0);
  sup_mutex_destroy(&mutex);
}

TEST_F(MutexTest, ConditionWaitIsWokenBySignal) {
  sup_mutex_t mutex;
  ASSERT_EQ(sup_mutex_init(&mutex, 0), 0);
  sup_cond_t cond;
  ASSERT_EQ(sup_cond_init(&cond, &mutex), 0);
  EXPECT_EQ(cond.mutex, &mutex);
  bool ready = false;
  auto waiter = std::async(std::launch::async, [&] {
    sup_mutex_lock(&mutex);
    int result = 0;
    // The flag is read under the mutex. If the signal came before this thread waited, ready is
    // already true and the wait is skipped; a spurious wakeup just goes round again.
    while (!ready && result == 0) {
      result = sup_cond_timedwait(&cond, sup_time_current() + 60000);
    }
    sup_mutex_unlock(&mutex);
    return result;
  });
  sup_mutex_lock(&mutex);
  ready = true;
  sup_cond_signal(&cond);
  sup_mutex_unlock(&mutex);
  EXPECT_EQ(waiter.get(), 0);
  sup_cond_destroy(&cond);
  sup_mutex_destroy(&mutex);
  EXPECT_EQ(diag(), "");
}

TEST_F(MutexTest, DestroyedConditionNoLongerRefersToItsMutex) {
  sup_mutex_t mutex;
  ASSERT_EQ(sup_mutex_init(&mutex, 0), 0);
  sup_cond_t cond;
  ASSERT_EQ(sup_cond_init(&cond, &mutex), 0);
  ASSERT_EQ(sup_cond_destroy(&cond), 0);
  EXPECT_EQ(cond.mutex, nullptr);
  // A wait on it is refused rather than run on a stale mutex.
  EXPECT_EQ(sup_cond_wait(&cond), kInvalid);
  EXPECT_NE(diag().find("sup_cond_wait : assertion"), std::string::npos);
  sup_mutex_destroy(&mutex);
}

TEST_F(MutexTest, NullObjectsGive22WithAssertionLine) {
  sup_mutex_t mutex;
  ASSERT_EQ(sup_mutex_init(&mutex, 0), 0);
  sup_cond_t cond;
  // sup_cond_init appears twice because either of its two pointers may be null, and both cases
  // must be refused.
  const std::vector<std::pair<const char*, std::function<int()>>> cases = {
      {"sup_mutex_init", [] { return sup_mutex_init(nullptr, 0); }},
      {"sup_mutex_lock", [] { return sup_mutex_lock(nullptr); }},
      {"sup_mutex_unlock", [] { return sup_mutex_unlock(nullptr); }},
      {"sup_mutex_trylock", [] { return sup_mutex_trylock(nullptr); }},
      {"sup_mutex_timedlock", [] { return sup_mutex_timedlock(nullptr, 0); }},
      {"sup_cond_init", [&] { return sup_cond_init(&cond, nullptr); }},
      {"sup_cond_init", [&] { return sup_cond_init(nullptr, &mutex); }},
      {"sup_cond_signal", [] { return sup_cond_signal(nullptr); }},
      {"sup_cond_destroy", [] { return sup_cond_destroy(nullptr); }},
  };
  for (const auto& [operation, call] : cases) {
    SCOPED_TRACE(operation);
    // The text is compared as a whole, so the line from the previous case has to go first.
    clear_diag();
    EXPECT_EQ(call(), kInvalid);
    // The test runs in a thread this layer did not create: "no name", NULL record.
    EXPECT_EQ(diag(),
              std::string("[EE] POS (thread no name ((nil))) ") + operation + " : assertion");
  }
  sup_mutex_destroy(&mutex);
}

// 1234567 ms splits into 1234 s and a rest of 567 ms, which is 567 * 1000000 = 567000000 ns.
TEST(SupTime, DeadlineBecomesSecondsAndNanoseconds) {
  const timespec deadline = sup_deadline_to_timespec(1234567);
  EXPECT_EQ(deadline.tv_sec, 1234);
  EXPECT_EQ(deadline.tv_nsec, 567000000);
}

// The clocks are read one after another, so a later reading may be larger but not smaller. The 5
// second margins leave room for a slow machine between the readings.
TEST(SupTime, MillisecondsAndMicrosecondsReadTheSameWallClock) {
  const uint64_t ms = sup_time_current();
  const uint64_t us = sup_time_usec();
  const auto wall = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(ms / 1000, wall);
  EXPECT_LE(wall - ms / 1000, 5u);
  EXPECT_GE(sup_time_us_to_ms(us), ms);
  EXPECT_LE(sup_time_us_to_ms(us) - ms, 5000u);
  EXPECT_EQ(sup_time_ms_to_us(12), 12000u);
}

// With a lock that is not recursive, the second call would block this thread on itself.
TEST_F(MutexTest, SystemLockIsRecursive) {
  ASSERT_EQ(sup_system_lock_init(), 0);
  sup_system_lock();
  sup_system_lock();
  sup_system_unlock();
  sup_system_unlock();
  EXPECT_EQ(diag(), "");
}

// The simulated device records the command, so the call comes back. Coming back at all counts as
// failure: the result is nonzero and an assertion line is logged.
TEST_F(MutexTest, RebootRunsRebootAndReportsThatItReturned) {
  sim::clear_recorded_commands();
  EXPECT_NE(sup_system_reboot(), 0);
  const auto commands = sim::recorded_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"/sbin/reboot"}));
  EXPECT_NE(diag().find("sup_system_reboot : assertion"), std::string::npos);
}

}  // namespace
