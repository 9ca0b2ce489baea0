// The simulated board's back-end of the seam.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "board/board.h"
#include "board/sim/sim_registry.h"
#include "board/sim/sim_thread.h"
#include "sim/sim_board.h"

namespace {

// Gives a failure the form of a system call: errno set and -1 returned. Devices report -errno, so
// callers negate the result before passing it here.
int fail(int error) {
  errno = error;
  return -1;
}

// Creates each leading directory in turn: "/tmp/kelvane-root" makes "/tmp", then the whole path.
// Starting at index 1 skips the leading slash. The mkdir results are ignored because a directory
// that already exists is the normal case.
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      ::mkdir(path.substr(0, i).c_str(), 0755);
    }
  }
}

// What a refused SCHED_RR request asked for, so that the OS layer reads back
// the priorities it set.
struct sched_wish {
  int policy;
  int priority;
};
std::mutex g_sched_mutex;
// Guarded by g_sched_mutex. While a thread has an entry, board_getschedparam answers from it and
// does not ask the system.
std::map<pthread_t, sched_wish> g_sched_wishes;
std::atomic<bool> g_rt_warned{false};

// Mappings served by simulated devices, which own their memory.
std::mutex g_map_mutex;
// Keyed by the start address that board_mmap returned, so board_munmap finds the device only when
// given that same address. Guarded by g_map_mutex.
std::map<void*, sim::Device*> g_mappings;

void warn_rt_refused() {
  // The exchange lets one thread see false, so the warning appears once even if several threads
  // are refused together.
  if (!g_rt_warned.exchange(true)) {
    std::fprintf(stderr,
                 "simulated board: real-time scheduling refused, threads run under the default "
                 "policy\n");
  }
}

void remember_wish(pthread_t thread, int policy, int priority) {
  std::lock_guard lock(g_sched_mutex);
  g_sched_wishes[thread] = {policy, priority};
}

// A request for exactly CPU 0 is the program's single CPU.
cpu_set_t map_cpu_set(size_t set_size, const cpu_set_t* set) {
  cpu_set_t out;
  CPU_ZERO(&out);
  // The size is tested first because CPU_COUNT and CPU_ISSET read a whole cpu_set_t. If
  // program_cpu() gives 3, the set {0} becomes {3}, while {0, 1} is copied as it is. A shorter set
  // fills only its own bytes and the rest stay clear.
  if (set_size >= sizeof(cpu_set_t) && CPU_COUNT(set) == 1 && CPU_ISSET(0, set)) {
    // The flight program keeps one CPU, as on the board.
    CPU_SET(sim::program_cpu(), &out);
  } else {
    std::memcpy(&out, set, set_size < sizeof out ? set_size : sizeof out);
  }
  return out;
}

// The board's serial driver empties its receive queue on request 2, which a
// pseudo-terminal does not know: the same effect through termios.
constexpr unsigned long kSerialFlushRequest = 2;
// Linux gives the slave side of its pseudo-terminals the character-device majors 136 to 143.
constexpr unsigned int kPtySlaveMajorFirst = 136;
constexpr unsigned int kPtySlaveMajorLast = 143;

bool is_pty_slave(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) &&
         major(info.st_rdev) >= kPtySlaveMajorFirst && major(info.st_rdev) <= kPtySlaveMajorLast;
}

}  // namespace

// With the default root, "/data/x" becomes "/tmp/kelvane-root/data/x". Relative paths stay as they
// are and null gives an empty text.
board_path_t board_path(const char* path) {
  board_path_t out{};
  if (path == nullptr) {
    return out;
  }
  if (path[0] != '/') {
    std::snprintf(out.text, sizeof out.text, "%s", path);
    return out;
  }
  std::string root = sim::board_root();
  std::snprintf(out.text, sizeof out.text, "%s%s", root.c_str(), path);
  return out;
}

int board_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    return fail(EFAULT);
  }
  // Devices are registered under the board's own paths, so the lookup comes before the root is put
  // in front.
  if (sim::Device* device = sim::device_for_path(path)) {
    // A real descriptor reserves the number for the simulated device.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    // The descriptor is bound only after the device accepts the open. On refusal the reserved
    // number is given back first and errno set last, so that close cannot overwrite it.
    int result = device->open(flags);
    if (result < 0) {
      ::close(fd);
      return fail(-result);
    }
    sim::bind_fd(fd, device);
    return fd;
  }
  return ::open(board_path(path).c_str(), flags, mode);
}

int board_close(int fd) {
  // The binding goes before the descriptor is closed. Once closed, the number can be handed to
  // another open, whose calls would then reach this device.
  if (sim::Device* device = sim::unbind_fd(fd)) {
    device->close();
  }
  return ::close(fd);
}

ssize_t board_read(int fd, void* buffer, size_t size) {
  if (sim::Device* device = sim::device_for_fd(fd)) {
    ssize_t result = device->read(buffer, size);
    return result < 0 ? fail(static_cast<int>(-result)) : result;
  }
  return ::read(fd, buffer, size);
}

ssize_t board_write(int fd, const void* buffer, size_t size) {
  if (sim::Device* device = sim::device_for_fd(fd)) {
    ssize_t result = device->write(buffer, size);
    return result < 0 ? fail(static_cast<int>(-result)) : result;
  }
  return ::write(fd, buffer, size);
}

int board_ioctl(int fd, unsigned long request, void* arg) {
  if (sim::Device* device = sim::device_for_fd(fd)) {
    int result = device->ioctl(request, arg);
    return result < 0 ? fail(-result) : result;
  }
  // Request 2 is translated only for pseudo-terminals; on any other system descriptor it passes
  // through unchanged.
  if (request == kSerialFlushRequest && is_pty_slave(fd)) {
    return tcflush(fd, TCIFLUSH);
  }
  return ::ioctl(fd, request, arg);
}

// Without a simulated device in the list the system's poll does the waiting. With one, the loop
// checks each entry without blocking and sleeps between rounds.
int board_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  bool any_sim = false;
  for (nfds_t i = 0; i < count; ++i) {
    any_sim = any_sim || sim::device_for_fd(fds[i].fd) != nullptr;
  }
  if (!any_sim) {
    return ::poll(fds, count, timeout_ms);
  }
  // Simulated devices have no wait queue: look at them every millisecond.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      // Cleared in every round, so entries with a negative descriptor report nothing, as with the
      // system's poll.
      fds[i].revents = 0;
      if (sim::Device* device = sim::device_for_fd(fds[i].fd)) {
        fds[i].revents = device->poll(fds[i].events);
      } else if (fds[i].fd >= 0) {
        // System descriptors are asked one at a time with a zero timeout, since blocking on one
        // would hide a device becoming ready.
        pollfd one = fds[i];
        if (::poll(&one, 1, 0) > 0) {
          fds[i].revents = one.revents;
        }
      }
      ready += fds[i].revents != 0 ? 1 : 0;
    }
    // A timeout of 0 looks once, a positive one ends at the deadline, and a negative one waits
    // until something is ready. The test follows a full round, so even an expired deadline gets
    // one look.
    if (ready > 0 || timeout_ms == 0 ||
        (timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline)) {
      return ready;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void* board_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (sim::Device* device = sim::device_for_fd(fd)) {
    void* mapped = device->mmap(length, protection, flags, offset);
    // Devices signal a refused mapping with nullptr, but callers of mmap test for MAP_FAILED.
    if (mapped == nullptr) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    std::lock_guard lock(g_map_mutex);
    g_mappings[mapped] = device;
    return mapped;
  }
  return ::mmap(address, length, protection, flags, fd, offset);
}

int board_munmap(void* address, size_t length) {
  sim::Device* device = nullptr;
  {
    // The lock covers only the lookup and removal; the device's own munmap runs after it is
    // released.
    std::lock_guard lock(g_map_mutex);
    auto it = g_mappings.find(address);
    if (it != g_mappings.end()) {
      device = it->second;
      g_mappings.erase(it);
    }
  }
  if (device != nullptr) {
    int result = device->munmap(address, length);
    return result < 0 ? fail(-result) : 0;
  }
  return ::munmap(address, length);
}

int board_run(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) {
    return fail(EINVAL);
  }
  // The words are copied because the record outlives the caller's argv. The caller sees exit
  // status 0, as if the command had succeeded.
  std::vector<std::string> words;
  for (const char* const* word = argv; *word != nullptr; ++word) {
    words.emplace_back(*word);
  }
  std::fprintf(stderr, "simulated board: recorded command %s\n", argv[0]);
  sim::record_command(std::move(words));
  return 0;
}

// The directories are made before the simulated board starts, and its start result becomes the
// result of the bring-up.
int board_hw_init() {
  std::string root = sim::board_root();
  make_dirs(root);
  for (const char* dir : {"/data", "/firmware", "/firmware/ADC", "/update", "/bin", "/dev"}) {
    make_dirs(root + dir);
  }
  return sim_board_start();
}

int board_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg) {
  int result = pthread_create(thread, attr, start, arg);
  // Only a refusal for lack of rights leads to the fallback. Other errors go back to the caller,
  // as does a refusal without attributes to rebuild.
  if (result != EPERM || attr == nullptr) {
    return result;
  }
  // No real-time rights here: the same thread under the default policy.
  int policy = SCHED_OTHER;
  sched_param wished{};
  pthread_attr_getschedpolicy(attr, &policy);
  pthread_attr_getschedparam(attr, &wished);
  size_t stack_size = 0;
  size_t guard_size = 0;
  pthread_attr_getstacksize(attr, &stack_size);
  pthread_attr_getguardsize(attr, &guard_size);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  bool has_cpus =
      pthread_attr_getaffinity_np(attr, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0;

  pthread_attr_t fallback;
  pthread_attr_init(&fallback);
  pthread_attr_setstacksize(&fallback, stack_size);
  pthread_attr_setguardsize(&fallback, guard_size);
  // Without the explicit setting the new thread would take its creator's policy and ignore the one
  // set here.
  pthread_attr_setinheritsched(&fallback, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&fallback, SCHED_OTHER);
  // SCHED_OTHER accepts only priority 0, so the wished priority cannot be carried over.
  sched_param none{};
  pthread_attr_setschedparam(&fallback, &none);
  if (has_cpus) {
    pthread_attr_setaffinity_np(&fallback, sizeof cpus, &cpus);
  }
  warn_rt_refused();
  result = pthread_create(thread, &fallback, start, arg);
  pthread_attr_destroy(&fallback);
  if (result == 0) {
    // The wish is stored only now because the thread's id is known once creation has succeeded.
    remember_wish(*thread, policy, wished.sched_priority);
  }
  return result;
}

// A granted request drops any earlier wish, so later reads come from the system. An EPERM refusal
// is stored as a wish and reported as success.
int board_setschedparam(pthread_t thread, int policy, const sched_param* param) {
  int result = pthread_setschedparam(thread, policy, param);
  if (result != EPERM) {
    if (result == 0) {
      std::lock_guard lock(g_sched_mutex);
      g_sched_wishes.erase(thread);
    }
    return result;
  }
  warn_rt_refused();
  remember_wish(thread, policy, param->sched_priority);
  return 0;
}

int board_getschedparam(pthread_t thread, int* policy, sched_param* param) {
  {
    std::lock_guard lock(g_sched_mutex);
    auto it = g_sched_wishes.find(thread);
    if (it != g_sched_wishes.end()) {
      *policy = it->second.policy;
      param->sched_priority = it->second.priority;
      return 0;
    }
  }
  return pthread_getschedparam(thread, policy, param);
}

// The mapped set is always a full cpu_set_t, so its own size is passed on, not the caller's
// set_size.
int board_setaffinity(pthread_t thread, size_t set_size, const cpu_set_t* set) {
  cpu_set_t mapped = map_cpu_set(set_size, set);
  return pthread_setaffinity_np(thread, sizeof mapped, &mapped);
}

int board_attr_setaffinity(pthread_attr_t* attr, size_t set_size, const cpu_set_t* set) {
  cpu_set_t mapped = map_cpu_set(set_size, set);
  return pthread_attr_setaffinity_np(attr, sizeof mapped, &mapped);
}

int board_mlockall(int /*flags*/) {
  return 0;
}

int32_t board_gettid() {
  return static_cast<int32_t>(::syscall(SYS_gettid));
}
