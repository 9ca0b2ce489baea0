// Alarms armed before the service has ever run: alone in its process, since
// the service's start is once per process.
#include <gtest/gtest.h>

#include "platform/os/sup_alarm.h"
#include "tests/platform/os/threads/diag_capture.h"
#include "tests/platform/os/threads/os_test_environment.h"

namespace {

void count_fire(sup_alarm_t* /*alarm*/, void* user_data) {
  ++*static_cast<int*>(user_data);
}

TEST(AlarmBeforeService, WarnsOnEachSetAndFiresOnceTheServiceRuns) {
  int fires = 0;
  sup_alarm_t alarm{};
  ASSERT_EQ(sup_alarm_init(&alarm, count_fire, &fires), 0);
  DiagCapture capture;
  ASSERT_EQ(sup_alarm_set(&alarm, 0, 0), 0);
  ASSERT_EQ(sup_alarm_set(&alarm, 0, 0), 0);
  std::string warning = expected_prefix("WW", "no name", nullptr) +
                        "sup_system_startup didn't finish. Timer won't start until that\n";
  EXPECT_EQ(capture.text(), warning + warning);
  // SIGRTMIN is blocked everywhere: the expiry waits for the service.
  sup_thread_delay(50);
  EXPECT_EQ(fires, 0);
  ASSERT_EQ(sup_timer_serve_one(10000), 1);
  EXPECT_EQ(fires, 1);

  capture.clear();
  ASSERT_EQ(sup_alarm_set(&alarm, 0, 0), 0);
  EXPECT_EQ(capture.text(), "");
  ASSERT_EQ(sup_timer_serve_one(10000), 1);
  EXPECT_EQ(fires, 2);
  EXPECT_EQ(sup_alarm_destroy(&alarm), 0);
}

}  // namespace
