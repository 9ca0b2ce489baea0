// The seam between the system and the board's platform interfaces. Drivers
// speak POSIX through these calls with the board's own paths; the posix
// back-end passes them to the system, the sim back-end serves simulated
// devices registered at those paths and resolves every absolute path inside
// the board root (KELVANE_ROOT).
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A resolved path, held by value so callers need no allocation and no lock.
struct board_path_t {
  char text[512];
  const char* c_str() const { return text; }
};

// The system path as this board sees it: the identity on the board, inside
// the board root on the simulated board.
board_path_t board_path(const char* path);

int board_open(const char* path, int flags, mode_t mode = 0);
int board_close(int fd);
ssize_t board_read(int fd, void* buffer, size_t size);
ssize_t board_write(int fd, const void* buffer, size_t size);
int board_ioctl(int fd, unsigned long request, void* arg);
inline int board_ioctl(int fd, unsigned long request, unsigned long value) {
  return board_ioctl(fd, request, reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
}
int board_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
void* board_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int board_munmap(void* address, size_t length);

// The system's shell commands, run without a shell: argv[0] is an absolute
// system path, the list ends with NULL. Returns the exit status, or -1.
int board_run(const char* const argv[]);

// Brings the board up; called by the OS start-up's hardware hook before any
// device is opened and before the OS layer blocks its signals.
int board_hw_init();

// Real-time rights. The board runs the program as root; elsewhere the sim
// back-end degrades to the default policy (with one warning), binds to an
// allowed CPU and skips memory locking.
int board_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg);
int board_setschedparam(pthread_t thread, int policy, const sched_param* param);
int board_getschedparam(pthread_t thread, int* policy, sched_param* param);
int board_setaffinity(pthread_t thread, size_t set_size, const cpu_set_t* set);
int board_attr_setaffinity(pthread_attr_t* attr, size_t set_size, const cpu_set_t* set);
int board_mlockall(int flags);

// The kernel thread id of the caller (the platform's own gettid).
int32_t board_gettid();
