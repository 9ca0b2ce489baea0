// What the kernel itself says about the layer's scheduling: needs the right
// to use SCHED_RR, which the simulated board otherwise stands in for.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/os/sup_thread.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

// Only the exact value "true" counts; an unset variable means a local run.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Without root a local run skips these tests, but a CI run fails, so that losing root there cannot
// quietly turn them all into skips.
class RealTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      if (in_ci()) {
        FAIL() << "real-time scheduling needs root, and CI runs as root";
      }
      GTEST_SKIP() << "needs root for SCHED_RR";
    }
  }
};

// Keeps the thread alive, and its tid valid for the kernel queries, until the test sets the flag
// behind arg.
void wait_for_release(void* arg) {
  while (!static_cast<std::atomic<bool>*>(arg)->load()) {
    sup_thread_delay(1);
  }
}

// Gives the CPU number only when the mask holds exactly one; a failed query and a wider mask both
// give -1.
int only_cpu(pid_t tid) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(tid, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) != 1) {
    return -1;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      return cpu;
    }
  }
  return -1;
}

TEST_F(RealTime, MainThreadRunsAboveEveryLayerPriorityOnOneCpu) {
  sched_param param{};
  ASSERT_EQ(sched_getparam(0, &param), 0);
  EXPECT_EQ(sched_getscheduler(0), SCHED_RR);
  // Layer priority p maps to min + (31 - p), so priority 0 reaches min + 31 and the main thread
  // sits one above it.
  EXPECT_EQ(param.sched_priority, sched_get_priority_min(SCHED_RR) + 32);
  EXPECT_GE(only_cpu(0), 0);
}

TEST_F(RealTime, ThreadsRunUnderSchedRrWithTheirMappedPriorityOnTheProgramCpu) {
  std::atomic<bool> release{false};
  sup_thread_t* thread = nullptr;
  ASSERT_EQ(os_thread_start(wait_for_release, &release, &thread, 9, "rt9", nullptr, 8192), 0);
  // A tid still at 0 would make the calls below ask about the calling thread instead.
  ASSERT_TRUE(wait_until([&] { return std::atomic_ref(thread->tid).load() > 0; }));
  sched_param param{};
  ASSERT_EQ(sched_getparam(thread->tid, &param), 0);
  EXPECT_EQ(sched_getscheduler(thread->tid), SCHED_RR);
  // Priority 9 gives 31 - 9 = 22 steps above the minimum.
  EXPECT_EQ(param.sched_priority, sched_get_priority_min(SCHED_RR) + 22);
  EXPECT_EQ(only_cpu(thread->tid), only_cpu(0));

  ASSERT_EQ(sup_thread_setpriority(thread, 31), 0);
  ASSERT_EQ(sched_getparam(thread->tid, &param), 0);
  EXPECT_EQ(param.sched_priority, sched_get_priority_min(SCHED_RR));
  // The body loops until this flag is set, so it must come before the delete, which joins the
  // thread.
  release.store(true);
  EXPECT_EQ(sup_thread_delete(thread), 0);
}

}  // namespace
