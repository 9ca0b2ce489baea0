// The start-up sequence of the programs' entry, over a seam that refuses
// what a test asks it to.
#include "platform/os/startup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/platform/os/threads/diag_capture.h"
#include "tests/platform/os/threads/fake_board.h"

namespace {

int g_app_init_calls = 0;

constexpr const char* kDate = "Jul  6 2010";
constexpr const char* kTime = "13:46:24";
constexpr const char* kBanner =
    "posix init start build on : Jul  6 2010 13:46:24\n"
    "Use ctrl+\\ (SIGQUIT) to end the application\n";

// The main thread has no thread record, hence "no name" and a null pointer. There is no line end,
// so consecutive assertions run together in the captured text.
std::string assertion(const char* operation) {
  return expected_prefix("EE", "no name", nullptr) + operation + " : assertion";
}

// One refused start: the board's answers, the code sup_main must return, and the lines that come
// before the two closing assertions shared by all cases.
struct StartFailure {
  const char* what;
  fake_board_t board;
  int expected_result;
  std::string expected_lines;
};

class StartupFailure : public ::testing::TestWithParam<StartFailure> {
 protected:
  void SetUp() override {
    // The start-up can be entered once per process; without this reset the next case would get 17
    // instead of its own failure.
    sup_reset_init_word_for_test();
    g_app_init_calls = 0;
  }
};

TEST_P(StartupFailure, PrintsBannerThenFailureLinesAndReturnsTheCode) {
  const StartFailure& c = GetParam();
  // Replacing the whole record also zeroes hw_init_calls, so the count checked below belongs to
  // this case alone.
  fake_board() = c.board;
  DiagCapture capture;
  char name[] = "kelvane";
  char* argv[] = {name, nullptr};
  ::testing::internal::CaptureStderr();
  int result = sup_main(1, argv, kDate, kTime);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.expected_result);
  EXPECT_EQ(err, kBanner);
  // The failure is reported from the inside out: the case's own lines, then sup_init_internal,
  // then main.
  EXPECT_EQ(capture.text(), c.expected_lines + assertion("sup_init_internal") + assertion("main"));
  EXPECT_EQ(fake_board().hw_init_calls, 1);
  EXPECT_EQ(g_app_init_calls, 0);
}

// The board values stand in field order: hardware result, call count, read result, set result. The
// first two cases return the board's own code, while a refused set with EPERM comes back as
// EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Seam, StartupFailure,
    ::testing::Values(
        StartFailure{"hardware", {EIO, 0, 0, 0}, EIO, ""},
        StartFailure{"read_sched", {0, 0, ESRCH, 0}, ESRCH, assertion("sup_posix_thread_init_rt")},
        StartFailure{"rr_refused",
                     {0, 0, 0, EPERM},
                     EINVAL,
                     expected_prefix("EE", "no name", nullptr) +
                         "Can't use RT prio, check your system configuration (see README.linux)"}),
    [](const ::testing::TestParamInfo<StartFailure>& param_info) {
      return std::string(param_info.param.what);
    });

TEST(Startup, SecondStartReturns17WithItsAssertionLineAndStartsNothing) {
  sup_reset_init_word_for_test();
  fake_board() = fake_board_t{0, 0, 0, EPERM};
  char* argv[] = {nullptr};
  DiagCapture capture;
  ::testing::internal::CaptureStderr();
  // Even a failed start uses up the one allowed, which is what the second call relies on.
  ASSERT_EQ(sup_main(0, argv, kDate, kTime), EINVAL);
  ::testing::internal::GetCapturedStderr();
  capture.clear();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sup_main(0, argv, kDate, kTime), 17);
  // The second call stops before the banner and the hardware start, so the call count stays at 1.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(capture.text(), assertion("main"));
  EXPECT_EQ(fake_board().hw_init_calls, 1);
  EXPECT_EQ(g_app_init_calls, 0);
}

TEST(Startup, SystemNameAndStartupDone) {
  EXPECT_STREQ(sup_system_name(), "Posix");
  EXPECT_EQ(sup_startup_done(), 0);
}

}  // namespace

// Stands outside the unnamed namespace so that the start-up code can link to it. The starts in
// these tests all end early, so its counter must stay at 0.
int app_init() {
  ++g_app_init_calls;
  return 0;
}
