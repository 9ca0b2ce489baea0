/*
 * Implements the board functions on top of one process-wide record, so that a test decides which
 * start-up call fails. The hardware start counts its calls and returns the chosen result. The two
 * scheduling-parameter calls return a chosen non-zero code without touching the thread, and
 * otherwise go to pthread. The remaining functions forward to pthread or the kernel, or give a
 * fixed answer.
 */
#include "tests/platform/os/threads/fake_board.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "board/board.h"

fake_board_t& fake_board() {
  // The record outlives each test, so a test assigns a whole new one to clear the counter and old
  // answers.
  static fake_board_t board;
  return board;
}

int board_hw_init() {
  ++fake_board().hw_init_calls;
  return fake_board().hw_init_result;
}

int board_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg) {
  return pthread_create(thread, attr, start, arg);
}

int board_setschedparam(pthread_t thread, int policy, const sched_param* param) {
  if (fake_board().setschedparam_result != 0) {
    return fake_board().setschedparam_result;
  }
  return pthread_setschedparam(thread, policy, param);
}

int board_getschedparam(pthread_t thread, int* policy, sched_param* param) {
  if (fake_board().getschedparam_result != 0) {
    return fake_board().getschedparam_result;
  }
  return pthread_getschedparam(thread, policy, param);
}

int board_setaffinity(pthread_t thread, size_t set_size, const cpu_set_t* set) {
  return pthread_setaffinity_np(thread, set_size, set);
}

int board_attr_setaffinity(pthread_attr_t* attr, size_t set_size, const cpu_set_t* set) {
  return pthread_attr_setaffinity_np(attr, set_size, set);
}

int board_mlockall(int /*flags*/) {
  return 0;
}

int32_t board_gettid() {
  return static_cast<int32_t>(::syscall(SYS_gettid));
}

int board_run(const char* const /*argv*/[]) {
  errno = ENOSYS;
  return -1;
}
