// Test support: the OS layer's start-up runs once per test process, in the
// main thread, before any test; its diagnostic lines are kept for the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/os/sup_alarm.h"
#include "platform/os/sup_mutex.h"
#include "platform/os/sup_thread.h"
#include "tests/platform/os/threads/diag_capture.h"

class OsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    DiagCapture capture;
    init_result_ = sup_posix_thread_init();
    ASSERT_EQ(init_result_, 0) << capture.text();
    ASSERT_EQ(sup_posix_alarm_init(), 0);
    init_text_ = capture.text();
  }
  static const std::string& init_text() { return init_text_; }

 private:
  static inline int init_result_ = -1;
  static inline std::string init_text_;
};

inline ::testing::Environment* const g_os_environment =
    ::testing::AddGlobalTestEnvironment(new OsEnvironment);

// Bounded wait for a condition another thread makes true.
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (predicate()) {
      return true;
    }
    sup_thread_delay(2);
  }
  return predicate();
}
