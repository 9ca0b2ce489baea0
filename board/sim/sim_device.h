// Simulated devices: the sim back-end serves every board_ call on a path
// registered here. A device is opened through a descriptor of its own (a real
// descriptor is reserved so the number cannot collide with the system's).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace sim {

class Device {
 public:
  virtual ~Device() = default;
  // Each returns 0 (or a count) on success and -errno on failure.
  virtual int open(int /*flags*/) { return 0; }
  virtual int close() { return 0; }
  virtual ssize_t read(void* /*buffer*/, size_t /*size*/) { return -EINVAL; }
  virtual ssize_t write(const void* /*buffer*/, size_t /*size*/) { return -EINVAL; }
  virtual int ioctl(unsigned long /*request*/, void* /*arg*/) { return -ENOTTY; }
  // Events of `events` that are ready now.
  virtual short poll(short events) { return static_cast<short>(events & (POLLIN | POLLOUT)); }
  virtual void* mmap(size_t /*length*/, int /*protection*/, int /*flags*/, off_t /*offset*/) {
    return nullptr;
  }
  virtual int munmap(void* /*address*/, size_t /*length*/) { return -EINVAL; }
};

// Registers a device at a system path ("/dev/gpio"); a later registration of
// the same path replaces the earlier one. The device must outlive its
// registration.
void register_device(const char* path, Device* device);
void unregister_device(const char* path);
// The device open on a descriptor, or nullptr.
Device* device_for_fd(int fd);

// board_run calls as recorded by the simulated board (nothing is run).
std::vector<std::vector<std::string>> recorded_commands();
void clear_recorded_commands();

// The board root of the simulated board (KELVANE_ROOT, created when missing).
std::string board_root();

}  // namespace sim
