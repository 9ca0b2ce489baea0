/*
 * Checks the thread-table operations by starting real threads from a small table and looking at
 * what their bodies leave behind. Each body notes its argument and a call count in shared atomics,
 * which the fixture zeroes before each test. The table is a fixture member, so each test begins
 * with null handles. A started thread has to be deleted, which joins it, before its notes are read
 * or its table goes away.
 */
#include "platform/os/thread_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/os/sup_thread.h"
#include "tests/platform/os/threads/diag_capture.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

// What one row's body saw; atomic because the body writes it on its own thread.
struct Visit {
  std::atomic<int> count{0};
  std::atomic<void*> arg{nullptr};
};
Visit g_visits[3];

// An entry function receives only its argument, so the row number is built into the function as a
// template parameter. This shows which row ran even when the argument was replaced.
template <int Row>
void visit(void* arg) {
  g_visits[Row].arg.store(arg);
  g_visits[Row].count.fetch_add(1);
}

int own_arg[3];
int other_arg;

class ThreadTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Visit& v : g_visits) {
      v.count.store(0);
      v.arg.store(nullptr);
    }
  }
  // The empty last row ends the table; thread_table_start_all gets no row count and depends on it.
  thread_table_entry_t table_[4] = {
      {"first", 20, 8192, nullptr, &own_arg[0], visit<0>, nullptr, 0},
      {"second", 21, 8192, nullptr, &own_arg[1], visit<1>, nullptr, 0},
      {"third", 22, 8192, nullptr, &own_arg[2], visit<2>, nullptr, 0},
      {},
  };
};

TEST_F(ThreadTableTest, StartAllStartsEveryRowInOrderWithItsArgument) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(thread_table_start_all(table_), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Starting thread first\nStarting thread second\nStarting thread third\n");
  for (int row = 0; row < 3; ++row) {
    ASSERT_NE(table_[row].handle, nullptr) << row;
    EXPECT_EQ(thread_table_get_handle(table_, row), table_[row].handle);
    // The -7 is a value no row can have, so a fallback result could not pass for a match.
    EXPECT_EQ(thread_table_find_by_handle(table_, table_[row].handle, -7), row);
    EXPECT_EQ(table_[row].handle->priority, table_[row].priority);
    // The join makes the count and argument below final; read earlier, they could still be unset.
    EXPECT_EQ(sup_thread_delete(table_[row].handle), 0);
    EXPECT_EQ(g_visits[row].count.load(), 1);
    EXPECT_EQ(g_visits[row].arg.load(), &own_arg[row]);
  }
}

TEST_F(ThreadTableTest, StartOneRowTakesAGivenArgumentOverItsOwn) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(thread_table_start(table_, 1, &other_arg), 0);
  // A null argument means the row's own one is used, while row 1 above gets other_arg in place of
  // own_arg[1].
  EXPECT_EQ(thread_table_start(table_, 2, nullptr), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Starting thread second\nStarting thread third\n");
  ASSERT_NE(table_[1].handle, nullptr);
  ASSERT_NE(table_[2].handle, nullptr);
  EXPECT_EQ(sup_thread_delete(table_[1].handle), 0);
  EXPECT_EQ(sup_thread_delete(table_[2].handle), 0);
  EXPECT_EQ(g_visits[1].arg.load(), &other_arg);
  EXPECT_EQ(g_visits[2].arg.load(), &own_arg[2]);
  EXPECT_EQ(table_[0].handle, nullptr);
  EXPECT_EQ(g_visits[0].count.load(), 0);
}

TEST_F(ThreadTableTest, RowsNotStartedAreLeftAloneAndNegativeRowsRefused) {
  // A row without a thread is no error: these calls return 0 and leave the handle null.
  EXPECT_EQ(thread_table_resume(table_, 0), 0);
  EXPECT_EQ(thread_table_suspend(table_, 0), 0);
  EXPECT_EQ(thread_table_set_priority(table_, 0, 5), 0);
  EXPECT_EQ(thread_table_join(table_, 0), 0);
  EXPECT_EQ(table_[0].handle, nullptr);
  EXPECT_EQ(g_visits[0].count.load(), 0);
  EXPECT_EQ(thread_table_suspend_others(table_, nullptr), 0);

  // A negative row gives -1, or null where a handle is returned, and is told apart from a row that
  // is merely not started.
  EXPECT_EQ(thread_table_start(table_, -1, nullptr), -1);
  EXPECT_EQ(thread_table_resume(table_, -1), -1);
  EXPECT_EQ(thread_table_suspend(table_, -1), -1);
  EXPECT_EQ(thread_table_set_priority(table_, -1, 5), -1);
  EXPECT_EQ(thread_table_join(table_, -1), -1);
  EXPECT_EQ(thread_table_get_handle(table_, -1), nullptr);
  // A null handle gives row 0 here rather than the -7 passed in; row 0 has not been started, so
  // its handle is null as well.
  EXPECT_EQ(thread_table_find_by_handle(table_, nullptr, -7), 0);
}

TEST_F(ThreadTableTest, SetPriorityReachesTheStartedThread) {
  DiagCapture quiet;
  // The body parks itself, which keeps the thread alive while its priority is changed. Suspending
  // oneself writes a warning, which the capture above keeps out of the test output.
  table_[0].entry = [](void*) { sup_thread_suspend(sup_thread_current()); };
  ::testing::internal::CaptureStdout();
  thread_table_start(table_, 0, nullptr);
  ::testing::internal::GetCapturedStdout();
  sup_thread_t* thread = table_[0].handle;
  // The thread suspends itself at a time of its own, so the test waits for the count before it
  // goes on.
  ASSERT_TRUE(wait_until([&] { return std::atomic_ref(thread->suspend_count).load() == 1; }));
  EXPECT_EQ(thread_table_set_priority(table_, 0, 12), 0);
  EXPECT_EQ(sup_thread_getpriority(thread), 12);
  // The parked body must be let go first, or the join in the delete would never end.
  EXPECT_EQ(thread_table_resume(table_, 0), 0);
  EXPECT_EQ(sup_thread_delete(thread), 0);
}

TEST(ThreadTable, EmptyTableStartsNothing) {
  // Its single row is already the end row.
  thread_table_entry_t empty[1] = {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(thread_table_start_all(empty), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ThreadTableTest, FindsRowsByNameAndReportsUnknownNames) {
  // The search goes by name alone, so it works on rows that were never started.
  EXPECT_EQ(thread_table_find(table_, "first"), 0);
  EXPECT_EQ(thread_table_find(table_, "third"), 2);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(thread_table_find(table_, "fourth"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Thread fourth is not in thread_table_entry_t \n");
}

}  // namespace
