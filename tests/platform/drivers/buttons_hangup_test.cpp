// A button input device that goes away: the monitor stops polling it rather
// than waking for ever on its hang-up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "board/sim/sim_device.h"
#include "platform/drivers/buttons.h"
#include "sim/devices/button_input.h"
#include "tests/platform/os/threads/diag_capture.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

std::atomic<int> g_presses{0};

int count_press(int32_t /*key_code*/, int32_t event, void* /*user_data*/) {
  if (event == kPalButtonPressed) {
    ++g_presses;
  }
  return 0;
}

TEST(ButtonMonitor, StopsPollingADeviceThatIsGone) {
  static sim::ButtonInput* input = new sim::ButtonInput;
  sim::register_device("/dev/input/event0", input);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pal_button_init(), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(pal_button_register(101, count_press, 1, nullptr), 0);
  input->press(101);
  ASSERT_TRUE(wait_until([] { return g_presses.load() == 1; }));

  DiagCapture diag;
  input->hang_up();
  ASSERT_TRUE(wait_until([&] { return !diag.text().empty(); }));
  sup_thread_delay(50);
  // Named once, by the monitor, not once per wake-up.
  std::string text = diag.text();
  EXPECT_EQ(text.rfind("[EE] POS (thread Button Monitor (", 0), 0u) << text;
  EXPECT_EQ(text.find(" : assertion"), text.rfind(" : assertion")) << text;
  EXPECT_NE(text.find("button_monitor : assertion"), std::string::npos) << text;
  EXPECT_EQ(g_presses.load(), 1);
}

}  // namespace
