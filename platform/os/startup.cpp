// The process entry's start-up sequence shared by the programs.
#include "platform/os/startup.h"

#include <cerrno>
#include <cstdio>

#include "board/board.h"
#include "platform/os/sup_alarm.h"
#include "platform/os/sup_thread.h"

namespace {

// A second start-up in one process would re-run the one-time set-up.
constexpr int kAlreadyStarted = EEXIST;

int g_argc = 0;
char** g_argv = nullptr;
uint32_t g_init_word = 0;
uint32_t g_startup_done_word = 0;

constexpr char kQuitHint[] = "Use ctrl+\\ (SIGQUIT) to end the application\n";

// Logs the inner step and then the entry point, and passes the error through for the caller to
// return.
int report_start_failure(int result) {
  sup_assert_line("sup_init_internal");
  sup_assert_line("main");
  return result;
}

}  // namespace

int sup_main(int argc, char** argv, const char* build_date, const char* build_time) {
  g_argc = argc;
  g_argv = argv;
  if (g_init_word != 0) {
    sup_assert_line("main");
    return kAlreadyStarted;
  }
  // Set before the steps run, so a start that fails part-way also makes the next call return
  // EEXIST.
  g_init_word = 1;
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::fprintf(stderr, "posix init start build on : %s %s\n", build_date, build_time);
  std::fwrite(kQuitHint, 1, sizeof kQuitHint - 1, stderr);

  // Each step runs only if the one before returned 0. The alarm step blocks SIGRTMIN in this
  // thread, and it precedes app_init so that threads created there inherit the block.
  int result = sup_hw_init();
  if (result == 0) {
    result = sup_posix_thread_init();
  }
  if (result == 0) {
    result = sup_posix_alarm_init();
  }
  if (result != 0) {
    return report_start_failure(result);
  }
  app_init();
  result = sup_startup_done();
  if (result != 0) {
    return report_start_failure(result);
  }
  // Never returns: the calling thread becomes the alarm service, which is why no return statement
  // follows.
  sup_timer_thread();
}

int sup_hw_init() {
  return board_hw_init();
}

int sup_startup_done() {
  g_startup_done_word = 1;
  return 0;
}

const char* sup_system_name() {
  return "Posix";
}

void sup_reset_init_word_for_test() {
  g_init_word = 0;
}
