/*
 * Tests alarms by arming them and then serving their expiries by hand. An expiry arrives as the
 * signal SIGRTMIN and stays pending until sup_timer_serve_one takes it, which returns 1 after
 * handling one signal and 0 when its time runs out. Callbacks therefore run at points the test
 * chooses, and the fixture's callback notes the time and arguments for later comparison. Other
 * tests look at the lock held around a callback, at signals that no timer sent and at null
 * arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/sup_alarm.h"
#include "platform/os/sup_mutex.h"
#include "tests/platform/os/threads/diag_capture.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

// Generous bound for one expiry to reach the service on a loaded machine.
constexpr int32_t kServeTimeoutMs = 10000;
// How long the service waits to show that nothing more arrives.
constexpr int32_t kQuietMs = 300;

// Filled in by record_fire. The vector's size doubles as the number of callbacks run.
struct Fired {
  std::vector<uint64_t> at_ms;
  sup_alarm_t* alarm = nullptr;
  void* user_data = nullptr;
};

void record_fire(sup_alarm_t* alarm, void* user_data) {
  // The user data is the record itself, so a test can compare the stored pointer with the address
  // it registered.
  auto* fired = static_cast<Fired*>(user_data);
  fired->at_ms.push_back(sup_time_current());
  fired->alarm = alarm;
  fired->user_data = user_data;
}

class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sup_alarm_init(&alarm_, record_fire, &fired_), 0); }
  void TearDown() override { EXPECT_EQ(sup_alarm_destroy(&alarm_), 0); }
  sup_alarm_t alarm_{};
  Fired fired_;
};

TEST_F(AlarmTest, StartZeroFiresOnceAtOnce) {
  ASSERT_EQ(sup_alarm_set(&alarm_, 0, 0), 0);
  ASSERT_EQ(sup_timer_serve_one(kServeTimeoutMs), 1);
  ASSERT_EQ(fired_.at_ms.size(), 1u);
  EXPECT_EQ(fired_.alarm, &alarm_);
  EXPECT_EQ(fired_.user_data, &fired_);
  // A period of 0 means a single expiry, so the service finds nothing more and times out.
  EXPECT_EQ(sup_timer_serve_one(kQuietMs), 0);
  EXPECT_EQ(fired_.at_ms.size(), 1u);
}

TEST_F(AlarmTest, PeriodicFiresFromStartEveryPeriodUntilCleared) {
  constexpr uint64_t kDelayMs = 100;
  constexpr uint64_t kPeriodMs = 50;
  // The start is an absolute time and also the first expiry. With a period of 50 the four
  // callbacks are due 100, 150, 200 and 250 ms from now.
  const uint64_t start = sup_time_current() + kDelayMs;
  ASSERT_EQ(sup_alarm_set(&alarm_, start, kPeriodMs), 0);
  constexpr size_t kFires = 4;
  for (size_t i = 0; i < kFires; ++i) {
    ASSERT_EQ(sup_timer_serve_one(kServeTimeoutMs), 1);
  }
  ASSERT_EQ(sup_alarm_clear(&alarm_), 0);
  // A late expiry may already be queued; after that nothing comes.
  sup_timer_serve_one(kQuietMs);
  EXPECT_EQ(sup_timer_serve_one(kQuietMs), 0);
  ASSERT_GE(fired_.at_ms.size(), kFires);
  // The k-th callback cannot run before expiry k; a loaded machine only
  // delays them.
  for (size_t i = 0; i < kFires; ++i) {
    EXPECT_GE(fired_.at_ms[i], start + i * kPeriodMs) << i;
  }
}

TEST_F(AlarmTest, MicrosecondAlarmFiresAndCanBeArmedAgainAfterClear) {
  ASSERT_EQ(sup_hwalarm_set(&alarm_, sup_time_usec() + 20000, 0), 0);
  // Cleared while the expiry is still 20000 us, or 20 ms, away, so the quiet wait that follows
  // must find nothing.
  ASSERT_EQ(sup_hwalarm_clear(&alarm_), 0);
  EXPECT_EQ(sup_timer_serve_one(kQuietMs), 0);
  ASSERT_EQ(sup_hwalarm_set(&alarm_, 0, 0), 0);
  ASSERT_EQ(sup_timer_serve_one(kServeTimeoutMs), 1);
  EXPECT_EQ(fired_.at_ms.size(), 1u);
}

// Contends for the system lock from another thread while a callback runs and
// records whether the callback had finished when the lock was granted.
struct LockProbe {
  std::mutex m;
  std::condition_variable cv;
  bool in_callback = false;
  bool contending = false;
  std::atomic<bool> callback_done{false};
  // Stays -1 until the lock is granted; then 1 means after the callback had finished and 0 means
  // while it was still running.
  std::atomic<int> granted_after_callback{-1};
};

void callback_holding_lock(sup_alarm_t* /*alarm*/, void* user_data) {
  auto* probe = static_cast<LockProbe*>(user_data);
  {
    std::unique_lock lock(probe->m);
    probe->in_callback = true;
    probe->cv.notify_all();
    // Holds the callback until the other thread is about to ask for the system lock, since
    // otherwise the callback could finish before there was any contention. Waiting releases m,
    // which the other thread needs to set its flag.
    probe->cv.wait(lock, [&] { return probe->contending; });
  }
  // Give the other thread every chance to take the lock were it free.
  sup_thread_delay(50);
  probe->callback_done.store(true);
}

TEST(AlarmService, CallbackRunsUnderTheSystemLock) {
  LockProbe probe;
  sup_alarm_t alarm{};
  ASSERT_EQ(sup_alarm_init(&alarm, callback_holding_lock, &probe), 0);
  ASSERT_EQ(sup_alarm_set(&alarm, 0, 0), 0);
  std::thread other([&] {
    {
      std::unique_lock lock(probe.m);
      probe.cv.wait(lock, [&] { return probe.in_callback; });
      // Set before asking for the system lock, because that call may block; the callback's 50 ms
      // delay covers the gap between the two.
      probe.contending = true;
      probe.cv.notify_all();
    }
    sup_system_lock();
    probe.granted_after_callback.store(probe.callback_done.load() ? 1 : 0);
    sup_system_unlock();
  });
  // Has to come before the join: the other thread waits for in_callback, which is set only while
  // this call runs the callback.
  ASSERT_EQ(sup_timer_serve_one(kServeTimeoutMs), 1);
  other.join();
  EXPECT_EQ(probe.granted_after_callback.load(), 1);
  EXPECT_EQ(sup_alarm_destroy(&alarm), 0);
}

// Ways to raise the timer's signal without a timer: plain kill, and sigqueue carrying a null
// pointer, an address that belongs to no alarm, or a real alarm.
enum class Forgery { kKill, kQueueNull, kQueueRandom, kQueueLiveAlarm };

class ForgedSignal : public AlarmTest, public ::testing::WithParamInterface<Forgery> {};

TEST_P(ForgedSignal, RunsNoCallbackAndIsLogged) {
  DiagCapture capture;
  sigval value{};
  switch (GetParam()) {
    case Forgery::kKill:
      ASSERT_EQ(kill(getpid(), SIGRTMIN), 0);
      break;
    case Forgery::kQueueNull:
      value.sival_ptr = nullptr;
      ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, value), 0);
      break;
    case Forgery::kQueueRandom:
      value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5a5a5a50));
      ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, value), 0);
      break;
    // The pointer is genuine here, so the handler cannot go by the pointer alone and must also
    // tell that no timer sent the signal.
    case Forgery::kQueueLiveAlarm:
      value.sival_ptr = &alarm_;
      ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, value), 0);
      break;
  }
  // A rejected signal still counts as one served, so the result is 1 although no callback runs.
  ASSERT_EQ(sup_timer_serve_one(kServeTimeoutMs), 1);
  EXPECT_TRUE(fired_.at_ms.empty());
  EXPECT_EQ(capture.text(),
            expected_prefix("EE", "no name", nullptr) + "timer_handler : assertion");
  // The real alarm still works afterwards.
  ASSERT_EQ(sup_alarm_set(&alarm_, 0, 0), 0);
  ASSERT_EQ(sup_timer_serve_one(kServeTimeoutMs), 1);
  EXPECT_EQ(fired_.at_ms.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Senders, ForgedSignal,
                         ::testing::Values(Forgery::kKill, Forgery::kQueueNull,
                                           Forgery::kQueueRandom, Forgery::kQueueLiveAlarm));

TEST(AlarmApi, NullAlarmsAreRefusedWithAssertionLines) {
  DiagCapture capture;
  EXPECT_EQ(sup_alarm_init(nullptr, record_fire, nullptr), 22);
  EXPECT_EQ(sup_alarm_set(nullptr, 0, 0), 22);
  EXPECT_EQ(sup_alarm_clear(nullptr), 22);
  EXPECT_EQ(sup_alarm_destroy(nullptr), 22);
  // Leaves two lines, first from sup_alarm_init and then its own, because the refusal is reported
  // at both levels.
  EXPECT_EQ(sup_hwalarm_init(nullptr, record_fire, nullptr), 22);
  std::string prefix = expected_prefix("EE", "no name", nullptr);
  EXPECT_EQ(capture.text(),
            prefix + "sup_alarm_init : assertion" + prefix + "sup_alarm_set : assertion" + prefix +
                "sup_alarm_clear : assertion" + prefix + "sup_alarm_destroy : assertion" + prefix +
                "sup_alarm_init : assertion" + prefix + "sup_hwalarm_init : assertion");
}

}  // namespace
