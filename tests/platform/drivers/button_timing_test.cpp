// The buttons' timing rules driven by injected key events and a clock of the
// test's own, pass by pass as the monitor would wake.
#include "platform/drivers/button_timing.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/platform/os/threads/diag_capture.h"

namespace {

constexpr int32_t kKey = 101;
// Stands for "no deadline". As the largest value, it loses every comparison with a real time.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// A schedule that needs more passes than this is polling without sleeping.
constexpr int kPassLimit = 1000;

// One key event to inject. Whether a value means press or release depends on the button's
// polarity.
struct KeyStep {
  uint64_t at_ms;
  int32_t value;  // key value read from the device
};

// One callback with the time of the pass that caused it. The defaulted comparison lets whole lists
// be checked with EXPECT_EQ.
struct Seen {
  uint64_t at_ms;
  int32_t event;
  bool operator==(const Seen&) const = default;
};

// The callback is given no time, so the test sets now_ms before a pass and the recorder stamps
// events with it.
struct Recorder {
  uint64_t now_ms = 0;
  std::vector<Seen> seen;
};

int record(int32_t key_code, int32_t event, void* user_data) {
  auto* recorder = static_cast<Recorder*>(user_data);
  EXPECT_EQ(key_code, kKey);
  recorder->seen.push_back({recorder->now_ms, event});
  return 0;
}

// What a run leaves behind: the events seen, how many passes it took, and whether the last pass
// still asked for a deadline.
struct Schedule {
  std::vector<Seen> seen;
  int passes = 0;
  bool still_timed = false;
};

// Runs passes at each key event and at each deadline the pass reports, as
// the monitor's poll would wake, up to until_ms.
Schedule run(const std::vector<KeyStep>& steps, uint32_t repeat_ms, uint64_t until_ms,
             int32_t type = kPalButtonActiveHigh) {
  Recorder recorder;
  pal_button_device_t device{};
  device.device_bit = 1;
  EXPECT_EQ(pal_button_table_add(&device, kKey, record, type, &recorder), 0);
  // Operation 1 sets the repeat interval; the long press keeps its default of 2000 ms.
  EXPECT_EQ(pal_button_table_set_timing(&device, kKey, 1, repeat_ms), 0);
  Schedule schedule;
  size_t next = 0;
  uint64_t earliest = kNone;
  bool timed = false;
  while (schedule.passes < kPassLimit) {
    // The next wake is the earlier of the reported deadline and the next key event. With neither
    // left, or past until_ms, the run ends.
    uint64_t wake = timed ? earliest : kNone;
    if (next < steps.size() && steps[next].at_ms < wake) {
      wake = steps[next].at_ms;
    }
    if (wake == kNone || wake > until_ms) {
      break;
    }
    recorder.now_ms = wake;
    pal_button_key_event_t event{static_cast<uint16_t>(kKey), 0};
    // When a deadline and a key event fall on the same time, one pass gets both. A pass woken by a
    // deadline alone gets a null event.
    bool have_event = next < steps.size() && steps[next].at_ms == wake;
    if (have_event) {
      event.value = steps[next++].value;
    }
    // Reset before the pass, so a deadline left from the previous one cannot be taken for a new
    // one.
    earliest = kNone;
    timed = process_driver_buttons(&device, have_event ? &event : nullptr, wake, &earliest);
    ++schedule.passes;
  }
  schedule.seen = recorder.seen;
  schedule.still_timed = timed;
  return schedule;
}

// Event 1 is the press and 8 the long press after 2000 ms. A release gives 6 before the long press
// and 2 after it. With a repeat of 300 ms, 16 follows at 2300 and 2600; the one due at 2900 never
// comes, because the key is released at 2700. A first release without a press gives nothing.
TEST(ButtonTiming, GivesTheEventsOfEachHold) {
  struct Row {
    const char* name;
    std::vector<KeyStep> steps;
    uint32_t repeat_ms;
    std::vector<Seen> expected;
  };
  const Row rows[] = {
      {"released after 500 ms", {{0, 1}, {500, 0}}, 0, {{0, 1}, {500, 6}}},
      {"held 2500 ms", {{0, 1}, {2500, 0}}, 0, {{0, 1}, {2000, 8}, {2500, 2}}},
      {"held 2700 ms, repeat 300 ms",
       {{0, 1}, {2700, 0}},
       300,
       {{0, 1}, {2000, 8}, {2300, 16}, {2600, 16}, {2700, 2}}},
      {"released without a press", {{100, 0}}, 0, {}},
      {"never-seen button pressed later",
       {{100, 0}, {1000, 1}, {1200, 0}},
       0,
       {{1000, 1}, {1200, 6}}},
  };
  for (const Row& row : rows) {
    Schedule schedule = run(row.steps, row.repeat_ms, 10000);
    EXPECT_EQ(schedule.seen, row.expected) << row.name;
    EXPECT_LT(schedule.passes, kPassLimit) << row.name;
    EXPECT_FALSE(schedule.still_timed) << row.name;
  }
}

// Type 0 reverses the values: 0 presses and 1 releases, with the same events as for an active-high
// button.
TEST(ButtonTiming, ActiveLowButtonPressesOnZero) {
  Schedule schedule = run({{0, 0}, {300, 1}}, 0, 10000, 0);
  EXPECT_EQ(schedule.seen, (std::vector<Seen>{{0, 1}, {300, 6}}));
}

TEST(ButtonTiming, LongPressWithoutRepeatLeavesNoDeadline) {
  // Held for ever: after the long press nothing is due until the release.
  Schedule schedule = run({{0, 1}}, 0, 1000000);
  EXPECT_EQ(schedule.seen, (std::vector<Seen>{{0, 1}, {2000, 8}}));
  // One pass for the press at 0 and one for the deadline at 2000. More would mean that the button
  // asks for wakes it does not need.
  EXPECT_EQ(schedule.passes, 2);
  EXPECT_FALSE(schedule.still_timed);
}

// The press at 1000 sets the long press for 3000. The pass comes 5 ms late, and the repeat counts
// from that pass: 3005 + 300 = 3305, not 3300. The wake at 3100 is too early, so it gives no event
// and reports the same deadline again.
TEST(ButtonTiming, HeldButtonWithRepeatKeepsTheNextRepeatAsDeadline) {
  Recorder recorder;
  pal_button_device_t device{};
  ASSERT_EQ(pal_button_table_add(&device, kKey, record, 1, &recorder), 0);
  ASSERT_EQ(pal_button_table_set_timing(&device, kKey, 1, 300), 0);
  pal_button_key_event_t press{kKey, 1};
  uint64_t earliest = kNone;
  recorder.now_ms = 1000;
  EXPECT_TRUE(process_driver_buttons(&device, &press, 1000, &earliest));
  EXPECT_EQ(earliest, 3000u);
  earliest = kNone;
  recorder.now_ms = 3005;
  EXPECT_TRUE(process_driver_buttons(&device, nullptr, 3005, &earliest));
  EXPECT_EQ(earliest, 3305u);
  // An early wake changes nothing.
  earliest = kNone;
  EXPECT_TRUE(process_driver_buttons(&device, nullptr, 3100, &earliest));
  EXPECT_EQ(earliest, 3305u);
  EXPECT_EQ(recorder.seen, (std::vector<Seen>{{1000, 1}, {3005, 8}}));
}

// An event for key 102 must neither call the callback nor start any timing for key 101.
TEST(ButtonTiming, EventsOfOtherKeysLeaveTheButtonAlone) {
  Recorder recorder;
  pal_button_device_t device{};
  ASSERT_EQ(pal_button_table_add(&device, kKey, record, 1, &recorder), 0);
  pal_button_key_event_t other{102, 1};
  uint64_t earliest = kNone;
  EXPECT_FALSE(process_driver_buttons(&device, &other, 0, &earliest));
  EXPECT_TRUE(recorder.seen.empty());
}

// A release is accepted in silence while the button's state is still unseen, as it may have been
// up all along. After that, a second release or a second press writes an assertion text and gives
// no event.
TEST(ButtonTiming, DoublePressOrReleaseIsReportedAndIgnored) {
  Recorder recorder;
  pal_button_device_t device{};
  ASSERT_EQ(pal_button_table_add(&device, kKey, record, 1, &recorder), 0);
  DiagCapture diag;
  pal_button_key_event_t press{kKey, 1};
  pal_button_key_event_t release{kKey, 0};
  uint64_t earliest = kNone;
  process_driver_buttons(&device, &release, 0, &earliest);  // first sight: silent
  EXPECT_EQ(diag.text(), "");
  process_driver_buttons(&device, &release, 10, &earliest);
  EXPECT_NE(diag.text().find("process_driver_buttons : assertion"), std::string::npos);
  // Emptied so that the next match must come from the second press.
  diag.clear();
  process_driver_buttons(&device, &press, 20, &earliest);
  process_driver_buttons(&device, &press, 30, &earliest);
  EXPECT_NE(diag.text().find("process_driver_buttons : assertion"), std::string::npos);
  EXPECT_EQ(recorder.seen.size(), 1u);  // the first press only
}

// A full table refuses one more button with 22 and keeps its count. The first entry shows the
// defaults: state unseen, 2000 ms for the long press and no repeat. Type 1 is stored as polarity
// 0.
TEST(ButtonTable, KeepsAtMost31Buttons) {
  pal_button_device_t device{};
  for (int32_t key = 1; key <= kPalButtonMax; ++key) {
    ASSERT_EQ(pal_button_table_add(&device, key, nullptr, 1, nullptr), 0);
  }
  EXPECT_EQ(pal_button_table_add(&device, 99, nullptr, 1, nullptr), 22);
  EXPECT_EQ(device.count, kPalButtonMax);
  const pal_button_t& first = device.buttons[0];
  EXPECT_EQ(first.state, kPalButtonStateUnseen);
  EXPECT_EQ(first.polarity, 0);
  EXPECT_EQ(first.long_press_ms, 2000u);
  EXPECT_EQ(first.repeat_ms, 0u);
}

// Removing a button that is held sends its callback event 32, so the owner learns that no release
// will follow. The other button stays in place, and removing the same key again gives 22.
TEST(ButtonTable, RemovingAHeldButtonTellsItsCallback) {
  Recorder recorder;
  pal_button_device_t device{};
  ASSERT_EQ(pal_button_table_add(&device, 7, nullptr, 2, nullptr), 0);
  ASSERT_EQ(pal_button_table_add(&device, kKey, record, 2, &recorder), 0);
  EXPECT_EQ(device.buttons[1].polarity, 1);
  pal_button_key_event_t press{kKey, 0};  // active low
  uint64_t earliest = kNone;
  process_driver_buttons(&device, &press, 0, &earliest);
  EXPECT_EQ(pal_button_table_remove(&device, kKey), 0);
  EXPECT_EQ(recorder.seen, (std::vector<Seen>{{0, 1}, {0, 32}}));
  EXPECT_EQ(device.count, 1);
  EXPECT_EQ(device.buttons[0].key_code, 7);
  EXPECT_EQ(pal_button_table_remove(&device, kKey), 22);
}

// Operation 0 sets the long press and 1 the repeat; an unknown operation gives 38 and an unknown
// key 22. The values are read after the refused calls, which shows that those changed nothing.
TEST(ButtonTable, TimingAndResetOperations) {
  pal_button_device_t device{};
  ASSERT_EQ(pal_button_table_add(&device, kKey, nullptr, 1, nullptr), 0);
  EXPECT_EQ(pal_button_table_set_timing(&device, kKey, 0, 500), 0);
  EXPECT_EQ(pal_button_table_set_timing(&device, kKey, 1, 100), 0);
  EXPECT_EQ(pal_button_table_set_timing(&device, kKey, 2, 100), 38);
  EXPECT_EQ(pal_button_table_set_timing(&device, 55, 0, 100), 22);
  EXPECT_EQ(device.buttons[0].long_press_ms, 500u);
  EXPECT_EQ(device.buttons[0].repeat_ms, 100u);
  // The state is forced by hand, so the reset has something to undo without running a pass.
  device.buttons[0].state = kPalButtonStatePressed;
  EXPECT_EQ(pal_button_table_reset(&device, kKey), 0);
  EXPECT_EQ(device.buttons[0].state, kPalButtonStateUnseen);
  EXPECT_EQ(pal_button_table_reset(&device, 55), 22);
}

}  // namespace
