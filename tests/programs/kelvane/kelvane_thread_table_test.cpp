/*
 * Checks the program's thread table row by row against a hand-written copy, then the lookup by
 * name over the same table. Both tests address rows by index, so moving a row breaks them even
 * when its contents stay the same.
 */
#include "programs/kelvane/kelvane_thread_table.h"

#include <gtest/gtest.h>

#include <iterator>

#include "platform/os/thread_table.h"

namespace {

TEST(KelvaneThreadTable, HasThirteenRowsWithTheirPrioritiesAndStacks) {
  struct Row {
    const char* name;
    int32_t priority;
    int32_t stack;
  };
  constexpr Row kExpected[] = {
      {"V4Lcamif", 3, 8192},
      {"V4Lcamif", 3, 8192},
      {"Navdata", 20, 8192},
      {"vp_com_server", 15, 8192},
      {"ATcodec_Commands_Server", 10, 30000},
      {"Acquisition", 9, 8192},
      {"log_thread", 25, 8192},
      {"FlashMgr", 25, 16384},
      {"vbat", 25, 8192},
      {"Video", 21, 16384},
      {"Video_Hori", 22, 16384},
      {"Master", 24, 30000},
      {"Leds", 24, 8192},
  };
  // Stops the build when a row is added to only one side, so the loop below can't index past
  // kExpected.
  static_assert(std::size(kExpected) == kKelvaneThreadCount);
  for (int row = 0; row < kKelvaneThreadCount; ++row) {
    const thread_table_entry_t& entry = kelvane_thread_table[row];
    ASSERT_NE(entry.name, nullptr) << row;
    EXPECT_STREQ(entry.name, kExpected[row].name) << row;
    EXPECT_EQ(entry.priority, kExpected[row].priority) << row;
    EXPECT_EQ(entry.stack_size, kExpected[row].stack) << row;
    EXPECT_NE(entry.entry, nullptr) << row;
    EXPECT_EQ(entry.handle, nullptr) << row;
  }
  // The array holds one entry more than the count. Its null name marks the end, since
  // thread_table_find gets no length.
  EXPECT_EQ(kelvane_thread_table[kKelvaneThreadCount].name, nullptr);
}

TEST(KelvaneThreadTable, FindsMasterAtRow11AndReportsUnknownNames) {
  EXPECT_EQ(thread_table_find(kelvane_thread_table, "Master"), 11);
  // Rows 0 and 1 share this name, and the lookup returns the first.
  EXPECT_EQ(thread_table_find(kelvane_thread_table, "V4Lcamif"), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(thread_table_find(kelvane_thread_table, "Harmonisation"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Thread Harmonisation is not in thread_table_entry_t \n");
}

}  // namespace
