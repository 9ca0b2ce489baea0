/*
 * Exercises event flags, message rings, one-word mailboxes and semaphores through their try, timed
 * and blocking calls. Tests on one thread pin down the exact results: 11 when a try call cannot
 * proceed, 110 when a deadline passes, and no diagnostic text for either. Tests with several
 * threads start a waiter, supply what it waits for and collect its result through a future or a
 * join. Their waits mostly carry a distant deadline, so a lost wakeup shows up as a wrong result
 * instead of a hang.
 */
#include "platform/os/sup_sync.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/os/sup_mutex.h"
#include "tests/platform/os/sync/sync_test_support.h"

namespace {

using sync_test::DiagTest;
using sync_test::Interrupter;

// Linux values of EAGAIN, ETIMEDOUT and EINVAL, returned as positive numbers.
constexpr int kTryAgain = 11;
constexpr int kTimedOut = 110;
constexpr int kInvalid = 22;
// A ceiling and not an expected duration: a wait that works ends long before it.
constexpr uint64_t kLongWaitMs = 60000;

// Deadlines are points in time, so this is worked out afresh for each wait.
uint64_t far_deadline() {
  return sup_time_current() + kLongWaitMs;
}

// ---- Event flags ----

class FlagTest : public DiagTest {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, so that diagnostics from creating and
    // destroying the flag are captured too.
    DiagTest::SetUp();
    ASSERT_EQ(sup_flag_init(&flag_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(sup_flag_destroy(&flag_), 0);
    DiagTest::TearDown();
  }
  sup_flag_t flag_{};
};

// One wait on a group that holds value. A satisfied wait returns the whole group and not just the
// bits asked for: waiting for 0x1 on 0x5 gives 0x5.
struct FlagCase {
  const char* name;
  uint32_t value;
  uint32_t bits;
  uint32_t mode;
  uint32_t result;     // 0: not satisfied
  uint32_t remaining;  // the group afterwards
};

// Without kSupFlagAll one common bit is enough. kSupFlagClear empties the whole group, so 0x5
// waited on with 0x1 leaves 0 and not 0x4, but it changes nothing when the wait is not satisfied.
// An empty mask is never satisfied, even in all mode, where one might expect it to hold trivially.
constexpr std::array kFlagCases = {
    FlagCase{"any of one set bit", 0x5, 0x1, 0, 0x5, 0x5},
    FlagCase{"any of no set bit", 0x4, 0x3, 0, 0, 0x4},
    FlagCase{"all with one bit missing", 0x1, 0x3, kSupFlagAll, 0, 0x1},
    FlagCase{"all present", 0x7, 0x3, kSupFlagAll, 0x7, 0x7},
    FlagCase{"any then clear the whole group", 0x5, 0x1, kSupFlagClear, 0x5, 0},
    FlagCase{"all then clear", 0x3, 0x3, kSupFlagAll | kSupFlagClear, 0x3, 0},
    FlagCase{"unsatisfied clear keeps the group", 0x4, 0x1, kSupFlagClear, 0, 0x4},
    FlagCase{"empty mask in any mode", 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF},
    FlagCase{"empty mask in all mode", 0xFFFFFFFF, 0, kSupFlagAll, 0, 0xFFFFFFFF},
};

TEST_F(FlagTest, PollAndTimedWaitFollowTheModeRules) {
  for (bool timed : {false, true}) {
    for (const auto& row : kFlagCases) {
      SCOPED_TRACE(std::string(row.name) + (timed ? " (timed wait)" : " (poll)"));
      // Setting only adds bits, so whatever the previous row left must be removed first.
      sup_flag_clear(&flag_, 0xFFFFFFFF);
      sup_flag_set(&flag_, row.value);
      // A deadline of now: a satisfied wait returns at once, the others time out.
      const uint32_t result =
          timed ? sup_flag_timedwait(&flag_, row.bits, row.mode, sup_time_current())
                : sup_flag_poll(&flag_, row.bits, row.mode);
      EXPECT_EQ(result, row.result);
      EXPECT_EQ(sup_flag_getvalue(&flag_), row.remaining);
    }
  }
  EXPECT_EQ(diag(), "");
}

TEST_F(FlagTest, WaitForAllKeepsWaitingUntilEveryBitIsSet) {
  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    uint32_t value = sup_flag_timedwait(&flag_, 0x3, kSupFlagAll, far_deadline());
    returned.store(true);
    return value;
  });
  sup_flag_set(&flag_, 0x1);
  // Gives the waiter time to return wrongly on half of its mask. If it starts late the check still
  // passes, so a slow machine cannot make the test fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  sup_flag_set(&flag_, 0x2);
  EXPECT_EQ(waiter.get(), 0x3u);
}

// Neither wait clears the group, so bit 0x1 stays set and a thread that starts waiting after the
// set gets through as well. The second mask, 0x3, needs only one of its bits.
TEST_F(FlagTest, SetWakesEveryWaiter) {
  auto first = std::async(std::launch::async,
                          [&] { return sup_flag_timedwait(&flag_, 0x1, 0, far_deadline()); });
  auto second = std::async(std::launch::async,
                           [&] { return sup_flag_timedwait(&flag_, 0x3, 0, far_deadline()); });
  sup_flag_set(&flag_, 0x1);
  EXPECT_EQ(first.get(), 0x1u);
  EXPECT_EQ(second.get(), 0x1u);
}

// All bits are set and still none matches an empty mask, so the wait runs its full 50 ms and gives
// 0.
TEST_F(FlagTest, EmptyMaskWaitEndsOnlyAtItsDeadline) {
  sup_flag_set(&flag_, 0xFFFFFFFF);
  EXPECT_EQ(sup_flag_timedwait(&flag_, 0, 0, sup_time_current() + 50), 0u);
  EXPECT_EQ(diag(), "");
}

TEST_F(FlagTest, ClearRemovesOnlyTheGivenBits) {
  sup_flag_set(&flag_, 0x5);
  ASSERT_EQ(sup_flag_clear(&flag_, 0x1), 0);
  EXPECT_EQ(sup_flag_getvalue(&flag_), 0x4u);
}

TEST_F(FlagTest, PollOfBusyGroupReturnsZeroQuietly) {
  sup_flag_set(&flag_, 0x1);
  // Holding the group's own mutex makes it look busy. The poll must give up with 0 and not block,
  // although the bit it asks for is set; once the mutex is free the same poll succeeds.
  ASSERT_EQ(sup_mutex_lock(&flag_.mutex), 0);
  EXPECT_EQ(sup_flag_poll(&flag_, 0x1, 0), 0u);
  sup_mutex_unlock(&flag_.mutex);
  EXPECT_EQ(sup_flag_poll(&flag_, 0x1, 0), 0x1u);
  EXPECT_EQ(diag(), "");
}

TEST_F(FlagTest, NullFlagGivesZeroWithAssertionLine) {
  EXPECT_EQ(sup_flag_getvalue(nullptr), 0u);
  EXPECT_NE(diag().find("sup_flag_getvalue : assertion"), std::string::npos);
  EXPECT_EQ(sup_flag_set(nullptr, 1), kInvalid);
}

// ---- Message rings ----

using RingTest = DiagTest;

TEST_F(RingTest, CreateRefusesZeroCount) {
  sup_mbox2_t ring{};
  EXPECT_EQ(sup_mbox2_create(&ring, 4, 0), kInvalid);
}

TEST_F(RingTest, RingOfTenTakesTenTryPutsAndRefusesTheEleventh) {
  sup_mbox2_t ring{};
  ASSERT_EQ(sup_mbox2_create(&ring, sizeof(uint32_t), 10), 0);
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(sup_mbox2_tryput(&ring, &i), 0) << i;
  }
  // A value outside 0 to 9, so the reads below would reveal a refused put that had overwritten a
  // stored message.
  uint32_t extra = 99;
  EXPECT_EQ(sup_mbox2_tryput(&ring, &extra), kTryAgain);
  EXPECT_EQ(sup_mbox2_timedput(&ring, &extra, sup_time_current()), kTimedOut);
  EXPECT_EQ(sup_mbox2_count(&ring), 10);
  for (uint32_t i = 0; i < 10; ++i) {
    uint32_t got = 0;
    ASSERT_EQ(sup_mbox2_tryget(&ring, &got), 0);
    EXPECT_EQ(got, i);
  }
  uint32_t got = 0;
  EXPECT_EQ(sup_mbox2_tryget(&ring, &got), kTryAgain);
  // Unlike the try call, which gives 11 at once, a timed get on an empty ring waits for its 20 ms
  // and reports 110.
  EXPECT_EQ(sup_mbox2_timedget(&ring, &got, sup_time_current() + 20), kTimedOut);
  EXPECT_EQ(sup_mbox2_count(&ring), 0);
  EXPECT_EQ(diag(), "");
  EXPECT_EQ(sup_mbox2_destroy(&ring), 0);
}

TEST_F(RingTest, MessagesLeaveInOrderAcrossTheWrap) {
  // Three-byte messages in a four-slot ring: every third round crosses the end.
  constexpr uint32_t kSize = 3;
  sup_mbox2_t ring{};
  ASSERT_EQ(sup_mbox2_create(&ring, kSize, 4), 0);
  uint8_t next_put = 0;
  uint8_t next_get = 0;
  // Each round puts three messages and takes three out, so the four slots never fill and the
  // blocking calls have no reason to wait.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 3; ++i, ++next_put) {
      // The second byte is the complement of the first and the third is fixed, so a message copied
      // short or mixed with its neighbour is noticed.
      const uint8_t message[kSize] = {next_put, static_cast<uint8_t>(~next_put), 0x5A};
      ASSERT_EQ(sup_mbox2_put(&ring, message), 0);
    }
    for (int i = 0; i < 3; ++i, ++next_get) {
      uint8_t message[kSize] = {};
      ASSERT_EQ(sup_mbox2_get(&ring, message), 0);
      EXPECT_EQ(message[0], next_get);
      EXPECT_EQ(message[1], static_cast<uint8_t>(~next_get));
      EXPECT_EQ(message[2], 0x5A);
    }
  }
  EXPECT_EQ(sup_mbox2_destroy(&ring), 0);
}

// Four slots for 1000 messages make both sides wait for each other often. Which reader gets which
// message is left open, so only the total over both readers is checked.
TEST_F(RingTest, WritersAndReadersOnManyThreadsLoseNothing) {
  constexpr uint32_t kPerWriter = 500;
  constexpr int kWriters = 2;
  sup_mbox2_t ring{};
  ASSERT_EQ(sup_mbox2_create(&ring, sizeof(uint32_t), 4), 0);
  std::vector<std::future<uint64_t>> readers;
  for (int r = 0; r < kWriters; ++r) {
    readers.push_back(std::async(std::launch::async, [&] {
      uint64_t sum = 0;
      for (uint32_t i = 0; i < kPerWriter; ++i) {
        uint32_t value = 0;
        // A reader that runs out of messages stops at its deadline, and the loss then shows as a
        // sum that is too small.
        if (sup_mbox2_timedget(&ring, &value, far_deadline()) != 0) {
          break;
        }
        sum += value;
      }
      return sum;
    }));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&ring, w] {
      for (uint32_t i = 1; i <= kPerWriter; ++i) {
        // Writer 0 sends 1 to 500 and writer 1 sends 501 to 1000, so no value occurs twice.
        uint32_t value = i + static_cast<uint32_t>(w) * kPerWriter;
        sup_mbox2_put(&ring, &value);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  uint64_t sum = 0;
  for (auto& reader : readers) {
    sum += reader.get();
  }
  const uint64_t n = kPerWriter * kWriters;
  // For n = 1000 the sum from 1 to n is 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(sum, n * (n + 1) / 2);
  EXPECT_EQ(sup_mbox2_destroy(&ring), 0);
}

// ---- One-word mailboxes ----

using MailboxTest = DiagTest;

// The try call returns the word itself, so its 0 for an empty mailbox looks the same as a stored
// 0. The timed call reports the outcome separately and leaves the output word alone when it fails.
TEST_F(MailboxTest, EmptyMailboxTryGetReturnsZeroQuietly) {
  sup_mbox_t mbox{};
  ASSERT_EQ(sup_mbox_create(&mbox, 2), 0);
  EXPECT_EQ(sup_mbox_tryget(&mbox), 0u);
  sup_mbox_word_t untouched = 7;
  EXPECT_EQ(sup_mbox_timedget(&mbox, &untouched, sup_time_current()), kTimedOut);
  EXPECT_EQ(untouched, 7u);
  EXPECT_EQ(diag(), "");
  EXPECT_EQ(sup_mbox_destroy(&mbox), 0);
}

TEST_F(MailboxTest, CarriesWholePointersInOrder) {
  sup_mbox_t mbox{};
  ASSERT_EQ(sup_mbox_create(&mbox, 2), 0);
  int first = 0;
  int second = 0;
  // Two addresses of locals travel as words, which shows that a word holds a pointer without
  // losing bits.
  ASSERT_EQ(sup_mbox_put(&mbox, reinterpret_cast<sup_mbox_word_t>(&first)), 0);
  ASSERT_EQ(sup_mbox_tryput(&mbox, reinterpret_cast<sup_mbox_word_t>(&second)), 0);
  EXPECT_EQ(sup_mbox_tryput(&mbox, 1), kTryAgain);
  EXPECT_EQ(sup_mbox_timedput(&mbox, 1, sup_time_current()), kTimedOut);
  EXPECT_EQ(sup_mbox_count(&mbox), 2);
  EXPECT_EQ(reinterpret_cast<int*>(sup_mbox_get(&mbox)), &first);
  sup_mbox_word_t got = 0;
  ASSERT_EQ(sup_mbox_timedget(&mbox, &got, far_deadline()), 0);
  EXPECT_EQ(reinterpret_cast<int*>(got), &second);
  EXPECT_EQ(diag(), "");
  EXPECT_EQ(sup_mbox_destroy(&mbox), 0);
}

TEST_F(MailboxTest, BlockingGetWaitsForAPut) {
  sup_mbox_t mbox{};
  ASSERT_EQ(sup_mbox_create(&mbox, 1), 0);
  // The reader may arrive before or after the put, and must receive the word in both orders.
  auto reader = std::async(std::launch::async, [&] { return sup_mbox_get(&mbox); });
  ASSERT_EQ(sup_mbox_put(&mbox, 0x1234), 0);
  EXPECT_EQ(reader.get(), 0x1234u);
  EXPECT_EQ(sup_mbox_destroy(&mbox), 0);
}

// ---- Semaphores ----

using SemaphoreTest = DiagTest;

TEST_F(SemaphoreTest, TryWaitOnEmptySemaphoreGives11Quietly) {
  sup_sem_t sem{};
  ASSERT_EQ(sup_sem_init(&sem, 0), 0);
  EXPECT_EQ(sup_sem_trywait(&sem), kTryAgain);
  EXPECT_EQ(sup_sem_timedwait(&sem, sup_time_current()), kTimedOut);
  // Two posts give two units, one for the try call and one for the blocking wait, which therefore
  // returns at once.
  ASSERT_EQ(sup_sem_post(&sem), 0);
  ASSERT_EQ(sup_sem_post(&sem), 0);
  EXPECT_EQ(sup_sem_getvalue(&sem), 2);
  EXPECT_EQ(sup_sem_trywait(&sem), 0);
  EXPECT_EQ(sup_sem_wait(&sem), 0);
  EXPECT_EQ(sup_sem_getvalue(&sem), 0);
  EXPECT_EQ(diag(), "");
  EXPECT_EQ(sup_sem_destroy(&sem), 0);
}

TEST_F(SemaphoreTest, WaitsGoOnWhenInterruptedBySignals) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed wait" : "wait");
    sup_sem_t sem{};
    ASSERT_EQ(sup_sem_init(&sem, 0), 0);
    std::atomic<bool> done{false};
    // Not atomic, because it is read only after the join.
    int result = -1;
    std::thread waiter([&] {
      result = timed ? sup_sem_timedwait(&sem, far_deadline()) : sup_sem_wait(&sem);
      done.store(true);
    });
    Interrupter interrupter(waiter.native_handle());
    // Three handled signals make it likely that the wait was interrupted while blocked. The done
    // check ends the loop if the wait returned early, so the test fails on its result and does not
    // hang.
    while (Interrupter::count() < 3 && !done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sup_sem_post(&sem), 0);
    // Interrupting goes on until the waiter has its unit.
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must come before the join, because the interrupter signals the thread by its handle, which
    // is no longer valid once the thread has been joined.
    interrupter.stop();
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sup_sem_destroy(&sem), 0);
  }
  EXPECT_EQ(diag(), "");
}

}  // namespace
