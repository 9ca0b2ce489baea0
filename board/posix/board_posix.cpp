// The board itself: every call goes to the system unchanged.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"

extern char** environ;

// The copy is bounded: a path over 511 characters is cut, and the text is terminated in every
// case.
board_path_t board_path(const char* path) {
  board_path_t out{};
  std::snprintf(out.text, sizeof out.text, "%s", path);
  return out;
}

// mode matters only when flags ask for a file to be created; the system ignores it otherwise.
int board_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int board_close(int fd) {
  return ::close(fd);
}
ssize_t board_read(int fd, void* buffer, size_t size) {
  return ::read(fd, buffer, size);
}
ssize_t board_write(int fd, const void* buffer, size_t size) {
  return ::write(fd, buffer, size);
}
int board_ioctl(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg);
}
int board_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
void* board_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return ::mmap(address, length, protection, flags, fd, offset);
}
int board_munmap(void* address, size_t length) {
  return ::munmap(address, length);
}

// Starts the program with this process's environment and blocks the caller until it ends. No PATH
// search takes place, which is why argv[0] must be a full path.
int board_run(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = 0;
  // posix_spawn takes char* const[]; it does not write through them.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs. Giving up on EINTR would lose the
  // exit status and leave the ended child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // An exit with code 3 returns 3, while a child killed by a signal returns -1. Exit codes lie
  // between 0 and 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int board_hw_init() {
  return 0;
}

// Like the other pthread calls below, this returns the error number itself, not -1 with errno.
int board_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg) {
  return pthread_create(thread, attr, start, arg);
}
int board_setschedparam(pthread_t thread, int policy, const sched_param* param) {
  return pthread_setschedparam(thread, policy, param);
}
int board_getschedparam(pthread_t thread, int* policy, sched_param* param) {
  return pthread_getschedparam(thread, policy, param);
}
int board_setaffinity(pthread_t thread, size_t set_size, const cpu_set_t* set) {
  return pthread_setaffinity_np(thread, set_size, set);
}
int board_attr_setaffinity(pthread_attr_t* attr, size_t set_size, const cpu_set_t* set) {
  return pthread_attr_setaffinity_np(attr, set_size, set);
}
int board_mlockall(int flags) {
  return ::mlockall(flags);
}
int32_t board_gettid() {
  return static_cast<int32_t>(::syscall(SYS_gettid));
}
