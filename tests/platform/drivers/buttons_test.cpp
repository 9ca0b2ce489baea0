// The "Button Monitor" thread on the simulated input device: registration of
// the device, and presses injected into it arriving as callbacks.
#include "platform/drivers/buttons.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "board/sim/sim_device.h"
#include "sim/devices/button_input.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

// Feeds events into a simulated input device and checks the callbacks that the monitor thread
// makes of them. The callback, record, appends to g_seen under g_mutex, and the tests poll that
// list until the awaited event shows up. The list is never cleared, so each test that reads it
// keeps to a key code of its own, 101 to 104. The registration test expects a device that has not
// been opened yet, so it has to run before any test that calls ensure_device.
struct Seen {
  int32_t key;
  int32_t event;
  bool operator==(const Seen&) const = default;
};

std::mutex g_mutex;
std::vector<Seen> g_seen;

int record(int32_t key_code, int32_t event, void* /*user_data*/) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back({key_code, event});
  return 0;
}

// Returns a copy, so callers can walk the result without the lock while the monitor thread goes on
// appending.
std::vector<Seen> seen_of(int32_t key) {
  std::lock_guard lock(g_mutex);
  std::vector<Seen> out;
  for (const Seen& seen : g_seen) {
    if (seen.key == key) {
      out.push_back(seen);
    }
  }
  return out;
}

bool has_event(int32_t key, int32_t event) {
  for (const Seen& seen : seen_of(key)) {
    if (seen.event == event) {
      return true;
    }
  }
  return false;
}

int count_event(int32_t key, int32_t event) {
  int count = 0;
  for (const Seen& seen : seen_of(key)) {
    count += seen.event == event ? 1 : 0;
  }
  return count;
}

// One input device for the whole binary: the monitor keeps it open.
sim::ButtonInput& input() {
  // Never deleted, so the device is still there for the monitor thread while the process shuts
  // down.
  static sim::ButtonInput* made = new sim::ButtonInput;
  return *made;
}

// Gives -1 when the directory cannot be opened, which no caller can mistake for a count. The name
// has 14 characters and so fits in the 15 that Linux keeps for a thread.
int monitor_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return -1;
  }
  while (dirent* entry = readdir(tasks)) {
    // The listing also holds "." and "..". The first leads to no comm file, so getline fails, as
    // it does for a thread that has just ended; the second leads to the process's own name.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "Button Monitor") {
      ++count;
    }
  }
  closedir(tasks);
  return count;
}

// Serves a test that runs alone as well as one that follows others: pal_button_init opens the
// device at most once, so the open count is 1 either way.
void ensure_device() {
  sim::register_device("/dev/input/event0", &input());
  input().set_version(sim::ButtonInput::kVersion);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_button_init(), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(input().open_count(), 1);
}

TEST(ButtonMonitor, RegistersTheEvdevDeviceOnlyWhenItIsFitAndOnlyOnce) {
  sim::register_device("/dev/input/event0", &input());
  // This version is refused with 22 (EINVAL), yet pal_button_init still returns 0; only the
  // printed text and the open count show the refusal.
  input().set_version(0x10001);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_button_init(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "register  failed : /dev/input/event0 22\nwe register 0\n");
  EXPECT_EQ(input().open_count(), 0);
  EXPECT_EQ(pal_button_register(101, record, 1, nullptr), 22);

  input().set_version(sim::ButtonInput::kVersion);
  input().clear_requests();
  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_button_init(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "register : /dev/input/event0\nwe register 1\n");
  EXPECT_EQ(input().last_open_flags(), O_RDONLY | O_NONBLOCK);
  std::vector<sim::InputRequest> requests = input().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].code, static_cast<unsigned long>(EVIOCGVERSION));
  // The ioctl number includes the length of the caller's buffer. Masking the size field out lets
  // the comparison hold for any length.
  EXPECT_EQ(requests[1].code & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT),
            static_cast<unsigned long>(EVIOCGBIT(0, 0)));
  EXPECT_EQ(requests[2].code, static_cast<unsigned long>(EVIOCSREP));
  // Delay and period are in milliseconds, so INT_MAX puts the device's own autorepeat off by about
  // 24 days. The repeats a callback sees come from the monitor.
  EXPECT_EQ(requests[2].values, (std::vector<int>{INT_MAX, INT_MAX}));
  EXPECT_EQ(input().repeat(), (std::pair<int, int>{INT_MAX, INT_MAX}));

  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_button_init(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(input().open_count(), 1);
  // The thread may take its name a little after pal_button_init has returned, hence the wait.
  EXPECT_TRUE(wait_until([] { return monitor_threads() == 1; }));
  EXPECT_EQ(monitor_threads(), 1);
}

TEST(ButtonMonitor, PressAndReleaseGivePressedThenShortRelease) {
  ensure_device();
  ASSERT_EQ(pal_button_register(101, record, 1, nullptr), 0);
  input().press(101);
  ASSERT_TRUE(wait_until([] { return has_event(101, kPalButtonPressed); }));
  input().release(101);
  ASSERT_TRUE(wait_until([] { return has_event(101, kPalButtonReleasedShort); }));
  EXPECT_EQ(seen_of(101), (std::vector<Seen>{{101, 1}, {101, 6}}));
}

TEST(ButtonMonitor, HeldButtonGivesLongPressRepeatsThenLongRelease) {
  ensure_device();
  ASSERT_EQ(pal_button_register(102, record, 1, nullptr), 0);
  ASSERT_EQ(pal_button_set_timing(102, 0, 40), 0);
  ASSERT_EQ(pal_button_set_timing(102, 1, 25), 0);
  EXPECT_EQ(pal_button_set_timing(102, 2, 25), 38);
  input().press(102);
  // Two repeats before the release guarantee at least five events: pressed, long press, two
  // repeats and the long release.
  ASSERT_TRUE(wait_until([] { return count_event(102, kPalButtonRepeat) >= 2; }));
  input().release(102);
  ASSERT_TRUE(wait_until([] { return has_event(102, kPalButtonReleasedLong); }));
  std::vector<Seen> seen = seen_of(102);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].event, kPalButtonPressed);
  EXPECT_EQ(seen[1].event, kPalButtonLongPress);
  // More repeats may arrive before the release is seen, so everything between the second and the
  // last event is checked instead of a fixed count.
  for (size_t i = 2; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event, kPalButtonRepeat) << i;
  }
  EXPECT_EQ(seen.back().event, kPalButtonReleasedLong);
}

TEST(ButtonMonitor, DropsEventsThatAreNoKeyPress) {
  ensure_device();
  ASSERT_EQ(pal_button_register(103, record, 1, nullptr), 0);
  // Has to be set before the injection, because the monitor may read as soon as an event is
  // queued.
  input().cut_next_read(10);
  input().inject(EV_KEY, 103, 1);  // cut short: never seen
  input().inject(EV_REL, 103, 1);
  input().inject(EV_KEY, 0, 1);
  input().inject(EV_KEY, 103, 2);  // autorepeat
  input().inject(EV_KEY, 103, 7);
  input().inject(EV_KEY, 300, 1);  // nobody's key
  // Events are handled in order, so once this pair has come through, the ones before it have been
  // dealt with, and the exact list below proves that they were dropped.
  input().press(103);
  input().release(103);
  ASSERT_TRUE(wait_until([] { return has_event(103, kPalButtonReleasedShort); }));
  EXPECT_EQ(seen_of(103), (std::vector<Seen>{{103, 1}, {103, 6}}));
  // The release's report marker is read on the monitor's next pass, which
  // may come just after the callback.
  EXPECT_TRUE(wait_until([] { return input().queued() == 0u; })) << input().queued();
}

TEST(ButtonMonitor, UnregisteringAHeldButtonTellsItsCallback) {
  ensure_device();
  ASSERT_EQ(pal_button_register(104, record, 1, nullptr), 0);
  input().press(104);
  ASSERT_TRUE(wait_until([] { return has_event(104, kPalButtonPressed); }));
  EXPECT_EQ(pal_button_unregister(104), 0);
  // There is no wait here: the callback with event 32 must have run by the time
  // pal_button_unregister returns.
  EXPECT_EQ(seen_of(104), (std::vector<Seen>{{104, 1}, {104, 32}}));
  EXPECT_EQ(pal_button_unregister(104), 22);
  EXPECT_EQ(pal_button_reset(104), 22);
  input().release(104);
}

TEST(ButtonMonitor, KeysOfAnotherDeviceAreRefused) {
  ensure_device();
  // Both codes hold 101 in their low 24 bits and differ from a valid key only in the top byte, 1
  // here and 0xFF below.
  EXPECT_EQ(pal_button_register((1 << 24) | 101, record, 1, nullptr), 22);
  EXPECT_EQ(pal_button_register(static_cast<int32_t>(0xFF000000u) | 101, record, 1, nullptr), 22);
}

}  // namespace
