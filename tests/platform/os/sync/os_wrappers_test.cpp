#include "platform/os/os_wrappers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "tests/platform/os/sync/sync_test_support.h"

namespace {

using sync_test::DiagTest;
using sync_test::Interrupter;
using sync_test::monotonic_us;

class OsCondTest : public DiagTest {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    ASSERT_EQ(os_mutex_init(&mutex_), 0);
    ASSERT_EQ(os_cond_init(&cond_, &mutex_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(os_cond_destroy(&cond_), 0);
    EXPECT_EQ(os_mutex_destroy(&mutex_), 0);
    DiagTest::TearDown();
  }

  // Shortest of a few unsignalled timed waits, in µs; every one must time out.
  uint64_t shortest_timeout_us(uint32_t timeout_ms) {
    uint64_t shortest = UINT64_MAX;
    for (int attempt = 0; attempt < 10; ++attempt) {
      EXPECT_EQ(os_mutex_lock(&mutex_), 0);
      const uint64_t start = monotonic_us();
      EXPECT_EQ(os_cond_timed_wait_ms(&cond_, timeout_ms), -1);
      shortest = std::min(shortest, monotonic_us() - start);
      EXPECT_EQ(os_mutex_unlock(&mutex_), 0);
    }
    return shortest;
  }

  sup_mutex_t mutex_{};
  sup_cond_t cond_{};
};

// The time-out is cut to whole 10 ms. An uncut wait can never end before its
// time-out, so one short wait among several proves the cut without trusting
// the scheduler to be quick every time.
TEST_F(OsCondTest, TimedWaitRoundsTimeoutDownToTenMilliseconds) {
  EXPECT_LT(shortest_timeout_us(25), 25000u);
  EXPECT_LT(shortest_timeout_us(9), 9000u);
  EXPECT_EQ(diag(), "");
}

TEST_F(OsCondTest, TimedWaitWokenBySignalReturnsZero) {
  bool ready = false;
  auto waiter = std::async(std::launch::async, [&] {
    os_mutex_lock(&mutex_);
    int result = 0;
    while (!ready && result == 0) {
      result = os_cond_timed_wait_ms(&cond_, 60000);
    }
    os_mutex_unlock(&mutex_);
    return result;
  });
  os_mutex_lock(&mutex_);
  ready = true;
  os_cond_signal(&cond_);
  os_mutex_unlock(&mutex_);
  EXPECT_EQ(waiter.get(), 0);
}

TEST_F(OsCondTest, WrapperMutexIsNotRecursive) {
  ASSERT_EQ(os_mutex_lock(&mutex_), 0);
  EXPECT_EQ(sup_mutex_trylock(&mutex_), 16);
  ASSERT_EQ(os_mutex_unlock(&mutex_), 0);
}

using OsDelayTest = DiagTest;

// A sleep goes on after each signal until its whole duration has passed.
TEST_F(OsDelayTest, SleepInterruptedBySignalsLastsItsFullDuration) {
  struct Row {
    const char* name;
    std::function<int()> sleep;
    uint64_t duration_us;
  };
  const std::vector<Row> rows = {
      {"sup_thread_delay", [] { return sup_thread_delay(120); }, 120000},
      {"sup_thread_udelay", [] { return sup_thread_udelay(120000); }, 120000},
      {"os_delay_ms", [] { return os_delay_ms(120); }, 120000},
      {"os_delay_us", [] { return os_delay_us(120000); }, 120000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Interrupter interrupter(pthread_self());
    const uint64_t start = monotonic_us();
    EXPECT_EQ(row.sleep(), 0);
    const uint64_t elapsed = monotonic_us() - start;
    interrupter.stop();
    EXPECT_GT(Interrupter::count(), 0);
    EXPECT_GE(elapsed, row.duration_us);
  }
  EXPECT_EQ(diag(), "");
}

}  // namespace
