// The simulated board's seam: paths inside the board root, devices served at
// their paths, commands recorded and never run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/sim/sim_device.h"
#include "board/sim/sim_thread.h"
#include "gtest/gtest.h"

namespace {

// Checks the board calls against their simulated backing: paths resolved under KELVANE_ROOT,
// devices served at a registered path, commands kept as records, and the CPU and policy threads
// get. ScopedRoot changes the variable for one scope and its destructor puts the earlier value
// back, so a root does not leak into later tests. CountingDevice stands behind a registered path;
// its public fields steer its answers and show what reached it. Registrations and recorded
// commands outlive a test, so the tests unregister their devices and clear the record before
// counting.
class ScopedRoot {
 public:
  explicit ScopedRoot(const char* value) {
    const char* old = std::getenv("KELVANE_ROOT");
    // Unset and empty are kept apart: a variable set to "" comes back as "", an unset one is unset
    // again.
    had_ = old != nullptr;
    if (had_) {
      // Copied, because the setenv below may invalidate the pointer getenv returned.
      old_ = old;
    }
    if (value != nullptr) {
      setenv("KELVANE_ROOT", value, 1);
    } else {
      unsetenv("KELVANE_ROOT");
    }
  }
  ~ScopedRoot() {
    if (had_) {
      setenv("KELVANE_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("KELVANE_ROOT");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(BoardPath, ResolvesSystemPathsInsideTheRoot) {
  struct Row {
    const char* root;
    const char* path;
    const char* expected;
  };
  // A trailing slash on the root is not doubled, a relative path stays as it is, and an empty root
  // falls back to the default just as an unset one does.
  const Row rows[] = {
      {"/tmp/r", "/data/config.ini", "/tmp/r/data/config.ini"},
      {"/tmp/r/", "/dev/ttyPA1", "/tmp/r/dev/ttyPA1"},
      {"/tmp/r", "relative.txt", "relative.txt"},
      {"", "/pic.hex", "/tmp/kelvane-root/pic.hex"},
      {nullptr, "/bin/pairing_setup.sh", "/tmp/kelvane-root/bin/pairing_setup.sh"},
  };
  for (const Row& row : rows) {
    ScopedRoot root(row.root);
    EXPECT_STREQ(board_path(row.path).c_str(), row.expected) << row.path;
  }
}

TEST(BoardPath, LongPathsAreCutNotOverrun) {
  ScopedRoot root("/tmp/r");
  std::string longpath = "/" + std::string(2000, 'x');
  board_path_t resolved = board_path(longpath.c_str());
  // Uncut, the path would take 6 + 2001 = 2007 characters; this length means the buffer is full up
  // to its terminating zero.
  EXPECT_EQ(std::strlen(resolved.c_str()), sizeof resolved.text - 1);
}

class CountingDevice : public sim::Device {
 public:
  int open(int) override {
    ++opens;
    // A device refuses with a negative errno; board_open turns that into -1 and errno.
    return fail_open ? -EBUSY : 0;
  }
  int close() override {
    ++closes;
    return 0;
  }
  ssize_t read(void* buffer, size_t size) override {
    std::memset(buffer, 0x5A, size);
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const void*, size_t size) override {
    written += size;
    return static_cast<ssize_t>(size);
  }
  int ioctl(unsigned long request, void* arg) override {
    last_request = request;
    last_arg = arg;
    // Neither 0 nor -1, so the caller's result can only match if the device's own value is passed
    // through.
    return 7;
  }
  short poll(short events) override { return static_cast<short>(readable ? events & POLLIN : 0); }

  int opens = 0;
  int closes = 0;
  size_t written = 0;
  unsigned long last_request = 0;
  void* last_arg = nullptr;
  bool fail_open = false;
  bool readable = false;
};

TEST(SimDevices, ServeEveryCallOnTheirPath) {
  CountingDevice device;
  // The registration holds the address of a local, so it must be removed before the test returns.
  sim::register_device("/dev/test0", &device);
  int fd = board_open("/dev/test0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sim::device_for_fd(fd), &device);
  unsigned char buffer[4] = {};
  EXPECT_EQ(board_read(fd, buffer, sizeof buffer), 4);
  EXPECT_EQ(buffer[3], 0x5A);
  EXPECT_EQ(board_write(fd, buffer, 3), 3);
  EXPECT_EQ(device.written, 3u);
  int value = 0;
  EXPECT_EQ(board_ioctl(fd, 0x1234, &value), 7);
  EXPECT_EQ(device.last_request, 0x1234u);
  EXPECT_EQ(device.last_arg, &value);
  // Here the argument is an integer, not an address; it must arrive unchanged in the pointer-sized
  // slot.
  EXPECT_EQ(board_ioctl(fd, 0x703, 0x49ul), 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(device.last_arg), 0x49u);

  pollfd pfd{fd, POLLIN, 0};
  EXPECT_EQ(board_poll(&pfd, 1, 0), 0);
  device.readable = true;
  EXPECT_EQ(board_poll(&pfd, 1, 1000), 1);
  EXPECT_EQ(pfd.revents, POLLIN);

  EXPECT_EQ(board_close(fd), 0);
  EXPECT_EQ(device.closes, 1);
  // The kernel may hand the same number out again, so a closed descriptor must no longer lead to
  // the device.
  EXPECT_EQ(sim::device_for_fd(fd), nullptr);
  sim::unregister_device("/dev/test0");
}

TEST(SimDevices, RefusedOpenGivesItsErrno) {
  CountingDevice device;
  device.fail_open = true;
  sim::register_device("/dev/test1", &device);
  // Cleared so that an EBUSY left from earlier cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(board_open("/dev/test1", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  sim::unregister_device("/dev/test1");
}

TEST(SimDevices, UnregisteredPathsOpenFilesInsideTheRoot) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kelvane-board-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ScopedRoot root(dir);
  ASSERT_EQ(board_hw_init(), 0);
  // O_CREAT makes the file but not the directories above it, so /data must exist under the fresh
  // root by now.
  int fd = board_open("/data/file.bin", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board_write(fd, "ab", 2), 2);
  board_close(fd);
  struct stat st {};
  // Looks at the host path with plain stat, so a wrong board_path cannot hide where the file
  // landed.
  EXPECT_EQ(stat((std::string(dir) + "/data/file.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
}

TEST(BoardRun, RecordsCommandsWithoutRunningThem) {
  sim::clear_recorded_commands();
  const char* reboot[] = {"/sbin/reboot", nullptr};
  const char* pairing[] = {"/bin/pairing_setup.sh", "00:11:22:33:44:55", nullptr};
  EXPECT_EQ(board_run(reboot), 0);
  EXPECT_EQ(board_run(pairing), 0);
  auto commands = sim::recorded_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"/sbin/reboot"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{"/bin/pairing_setup.sh", "00:11:22:33:44:55"}));
  const char* empty[] = {nullptr};
  // With no program name there is nothing to record, and the call fails.
  EXPECT_EQ(board_run(empty), -1);
}

TEST(Scheduling, ProgramCpuRequestLandsOnAnAllowedCpu) {
  cpu_set_t zero;
  CPU_ZERO(&zero);
  CPU_SET(0, &zero);
  ASSERT_EQ(board_setaffinity(pthread_self(), sizeof zero, &zero), 0);
  cpu_set_t now;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof now, &now), 0);
  // Only the count is checked, not which CPU: CPU 0 may be outside the set the host allows.
  EXPECT_EQ(CPU_COUNT(&now), 1);
}

// Hardware does not wait for a busy host: with real-time rights (root, as
// in CI) its threads run at a real-time priority away from the program's
// CPU; without them, under the default policy.
TEST(Scheduling, HardwareThreadsRunRealTimeOffTheProgramCpuWhenAllowed) {
  // Filled in by the thread through a reference and read only after the join; -1 is no real
  // policy, so it shows if the body never ran.
  struct seen_t {
    int policy = -1;
    cpu_set_t cpus{};
  } seen;
  pthread_t thread;
  ASSERT_EQ(sim::start_hardware_thread(
                &thread,
                [&seen] {
                  sched_param param{};
                  pthread_getschedparam(pthread_self(), &seen.policy, &param);
                  pthread_getaffinity_np(pthread_self(), sizeof seen.cpus, &seen.cpus);
                }),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const bool rights = geteuid() == 0;
  if (!rights) {
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    return;
  }
  EXPECT_EQ(seen.policy, SCHED_FIFO);
  // With a single allowed CPU the thread has nowhere else to go, so only its policy is checked.
  if (CPU_COUNT(&allowed) > 1) {
    EXPECT_FALSE(CPU_ISSET(sim::program_cpu(), &seen.cpus));
  }
}

}  // namespace
