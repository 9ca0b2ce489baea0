// The "Navdata" thread started as the thread table starts it, on the
// simulated board, with the acquisition cycles driven one at a time: each
// tick is set only once the thread is back at the top of its loop (its loop
// hook has run), so no two ticks merge and every count is exact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "board/board.h"
#include "flight/acquisition/acquisition.h"
#include "flight/main/bringup/cutout.h"
#include "flight/navdata/navdata.h"
#include "flight/navdata_server/navdata_server.h"
#include "flight/state/kelvane_state.h"
#include "platform/drivers/gpio.h"
#include "platform/os/sup_sync.h"
#include "platform/os/sup_thread.h"
#include "platform/os/thread_table.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/devices/sim_devices.h"
#include "tests/flight/main/emergency/log_probe.h"
#include "tests/flight/navdata_server/navdata_loopback.h"

namespace {

using navdata_test::Bytes;
using navdata_test::g_writes;
using navdata_test::kPatienceMs;
using navdata_test::kQuietMs;
using navdata_test::Loopback;
using navdata_test::word_at;

constexpr size_t kDemoSize = 292;
constexpr size_t kFullSize = 1192;
constexpr int kDemoDivider = 13;

// What the thread shows the test: its loop turns and its end.
struct progress_t {
  std::mutex mutex;
  std::condition_variable changed;
  int hooks = 0;
  bool ended = false;
};
// Shared by the test and the thread under test. Hook and thread entry have no way to get at a
// fixture object, so it is global, and both counters are touched under its mutex.
progress_t g_progress;

// Runs on the navdata thread at the top of each loop turn, before the wait for a tick. A count of
// n therefore means that n - 1 cycles are finished and the thread is ready for the next tick.
int32_t count_hook() {
  std::lock_guard lock(g_progress.mutex);
  ++g_progress.hooks;
  g_progress.changed.notify_all();
  return 0;
}

// Wraps the real thread body so that its return can be seen. The flag is raised after the body has
// come back, so once stop() sees it the last packet and the last log line are already out.
void navdata_thread_under_test(void* arg) {
  navdata_thread_body(arg);
  std::lock_guard lock(g_progress.mutex);
  g_progress.ended = true;
  g_progress.changed.notify_all();
}

thread_table_entry_t g_table[] = {
    {"Navdata", 20, 8192, nullptr, nullptr, navdata_thread_under_test, nullptr, 0},
    {},
};

std::string blackbox_path() {
  return board_path("/data/navdata_blackbox.bin").c_str();
}

class NavdataThread : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The tick flags are initialised here and only cleared between
  // tests, and the loop hook is in place before the first thread starts, so no turn goes
  // uncounted.
  static void SetUpTestSuite() {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sup_posix_thread_init(), 0);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
    ASSERT_EQ(sup_flag_init(&navdata_tick_flags), 0);
    navdata_thread_set_loop_hook(count_hook);
  }
  static void TearDownTestSuite() { navdata_thread_set_loop_hook(nullptr); }

  // Everything the thread looks at (state word, demo setting, cut-out line, counters) is reset
  // before the thread starts, because it may read or change them at once. On return the thread has
  // run its hook once and no tick has been driven, which is the state cycles() builds on.
  void SetUp() override {
    ASSERT_TRUE(net_.ready()) << "no loopback port pair could be bound";
    kelvane_state_record.kelvane_state = 0;
    navdata_set_state(0);
    config_set_navdata_demo(0);
    sim::gpio_bank().drive(kMotorsCutoutGpio, 0);
    g_writes.store(0);
    // A tick can be left over from the test before: when a test has called stop() itself,
    // TearDown's second call sets a tick that no thread is there to take. Left set, it would count
    // as an extra cycle here.
    sup_flag_clear(&navdata_tick_flags, kNavdataTickBit);
    {
      std::lock_guard lock(g_progress.mutex);
      g_progress.hooks = 0;
      g_progress.ended = false;
    }
    // A black box left by an earlier run.
    if (std::FILE* old = std::fopen(blackbox_path().c_str(), "wb")) {
      // Some content is needed: the first test expects size 0, which then proves that the thread
      // emptied the file when it started.
      std::fputs("earlier run", old);
      std::fclose(old);
    }
    log_ = std::make_unique<log_probe::Scope>();
    g_table[0].handle = nullptr;
    ASSERT_EQ(thread_table_start_all(g_table), 0);
    ASSERT_TRUE(wait_hooks(1)) << "the thread never reached its loop";
    cycles_ = 0;
  }

  void TearDown() override {
    // The thread has to end before the log probe goes and the state is reset, since it uses both
    // while it runs. If the test has already stopped it, ended is still true and this returns at
    // once.
    stop();
    log_.reset();
    sim::gpio_bank().drive(kMotorsCutoutGpio, 0);
    kelvane_state_record.kelvane_state = 0;
    config_set_navdata_demo(0);
  }

  static bool wait_hooks(int count) {
    std::unique_lock lock(g_progress.mutex);
    return g_progress.changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                       [&] { return g_progress.hooks >= count; });
  }

  // Drives n acquisition cycles and returns once the thread has finished the
  // last of them.
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      // With k ticks driven, the thread is back at its wait once the hook has run k + 1 times: 1
      // before the first tick, 6 after the fifth. A tick set earlier could merge with the one
      // before it and lose a cycle.
      ASSERT_TRUE(wait_hooks(cycles_ + 1));
      sup_flag_set(&navdata_tick_flags, kNavdataTickBit);
      ++cycles_;
    }
    ASSERT_TRUE(wait_hooks(cycles_ + 1));
  }

  // The thread's end: the navdata bit cleared, then one more tick wakes it.
  bool stop() {
    // The bit goes first. With the tick first, the thread could wake, still find the bit set and
    // go back to waiting, and no further tick would come to end it.
    kelvane_state_set(STATE_NAVDATA_ON, 0);
    sup_flag_set(&navdata_tick_flags, kNavdataTickBit);
    std::unique_lock lock(g_progress.mutex);
    return g_progress.changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                       [] { return g_progress.ended; });
  }

  Loopback net_;
  std::unique_ptr<log_probe::Scope> log_;
  // Ticks driven since this test's thread started. Only the test's own thread uses it, so it needs
  // no lock.
  int cycles_ = 0;
};

TEST_F(NavdataThread, StartsWithAnEmptyBlackBoxItsHandleAndTheNavdataBit) {
  struct stat info {};
  ASSERT_EQ(::stat(blackbox_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(kelvane_state_test(STATE_NAVDATA_ON), 1);
  EXPECT_NE(std::atomic_ref(kelvane_state_record.navdata_thread).load(), nullptr);
  EXPECT_EQ(std::atomic_ref(kelvane_state_record.navdata_thread).load(), g_table[0].handle);
}

TEST_F(NavdataThread, WakesEveryCycleButSendsNothingBeforeTheFirstDatagram) {
  cycles(20);
  EXPECT_EQ(g_writes.load(), 0);
  EXPECT_TRUE(net_.receive(navdata_test::kClientA, kQuietMs).empty());

  ASSERT_TRUE(net_.connect());
  cycles(1);
  EXPECT_EQ(g_writes.load(), 1);
  const Bytes packet = net_.receive();
  ASSERT_EQ(packet.size(), kFullSize);
  // The twenty cycles without a client leave no trace in the numbering: the first packet carries 2
  // here, just as in the tests that connect at once.
  EXPECT_EQ(word_at(packet, 8), 2u);
}

TEST_F(NavdataThread, FullModeSendsOnePacketPerCycle) {
  ASSERT_TRUE(net_.connect());
  cycles(5);
  EXPECT_EQ(g_writes.load(), 5);
  for (uint32_t sequence = 2; sequence <= 6; ++sequence) {
    const Bytes packet = net_.receive();
    ASSERT_EQ(packet.size(), kFullSize);
    EXPECT_EQ(word_at(packet, 8), sequence);
  }
}

TEST_F(NavdataThread, DemoModeSendsOneCycleInThirteen) {
  config_set_navdata_demo(1);
  // Both settings are needed for real demo packets. The configuration value slows the pace, while
  // the size follows this state bit: the last test sets the configuration alone and gets a packet
  // of the full size.
  kelvane_state_set(STATE_NAVDATA_DEMO, 1);
  ASSERT_TRUE(net_.connect());
  for (int cycle = 1; cycle <= 3 * kDemoDivider; ++cycle) {
    cycles(1);
    // Whole division gives the packets due so far: 0 up to cycle 12, 1 from cycle 13, 2 from 26
    // and 3 at 39. Checking after every cycle pins the exact cycle of each send, not just the
    // total.
    ASSERT_EQ(g_writes.load(), cycle / kDemoDivider) << "after cycle " << cycle;
  }
  for (uint32_t sequence = 2; sequence <= 4; ++sequence) {
    const Bytes packet = net_.receive();
    ASSERT_EQ(packet.size(), kDemoSize);
    EXPECT_EQ(word_at(packet, 8), sequence);
  }
}

TEST_F(NavdataThread, CutOutIsSeenOnTheSendingCycleOfDemoMode) {
  config_set_navdata_demo(1);
  sim::gpio_bank().drive(kMotorsCutoutGpio, 1);
  // Twelve cycles with the line already high must change nothing, because the cut-out is looked at
  // only on the thirteenth, the one that would send.
  cycles(kDemoDivider - 1);
  EXPECT_EQ(kelvane_state_test(STATE_CUTOUT), 0);
  cycles(1);
  EXPECT_EQ(kelvane_state_test(STATE_CUTOUT), 1);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 1);
  EXPECT_EQ(g_writes.load(), 0) << "the check runs without a client too";
}

TEST_F(NavdataThread, ClearedNavdataBitEndsTheThreadAfterOneMorePacket) {
  // In demo mode the waking tick itself sends nothing: the one packet seen
  // is the last one.
  config_set_navdata_demo(1);
  ASSERT_TRUE(net_.connect());
  cycles(2);
  ASSERT_EQ(g_writes.load(), 0);
  // The tick set by stop() is only the third cycle, far from the thirteenth, so the packet counted
  // below comes from the way out of the loop and not from the demo pace.
  ASSERT_TRUE(stop());
  EXPECT_EQ(g_writes.load(), 1);
  EXPECT_EQ(net_.receive().size(), kFullSize);
  int ends = 0;
  for (const std::string& line : log_->lines()) {
    ends += line == "Thread Navdata End" ? 1 : 0;
  }
  EXPECT_EQ(ends, 1);
}

}  // namespace
