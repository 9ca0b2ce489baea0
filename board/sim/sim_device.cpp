/*
 * Keeps the tables that route board calls to simulated devices: one from path to device, one from
 * open descriptor to device, plus the list of recorded commands. An open looks up the path and
 * then binds a descriptor; later calls find the device by that number until unbind_fd removes it.
 * One mutex guards all three tables, and the device pointers are borrowed, never freed here.
 */
#include "board/sim/sim_device.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "board/sim/sim_registry.h"

namespace sim {

namespace {

// Function-local statics are built at first use, so a device can be registered even during static
// initialisation.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, Device*>& devices() {
  static std::map<std::string, Device*> map;
  return map;
}
std::map<int, Device*>& open_fds() {
  static std::map<int, Device*> map;
  return map;
}
std::vector<std::vector<std::string>>& commands() {
  static std::vector<std::vector<std::string>> list;
  return list;
}

}  // namespace

void register_device(const char* path, Device* device) {
  std::lock_guard lock(registry_mutex());
  devices()[path] = device;
}

void unregister_device(const char* path) {
  std::lock_guard lock(registry_mutex());
  devices().erase(path);
}

Device* device_for_path(const char* path) {
  std::lock_guard lock(registry_mutex());
  auto it = devices().find(path);
  return it == devices().end() ? nullptr : it->second;
}

Device* device_for_fd(int fd) {
  std::lock_guard lock(registry_mutex());
  auto it = open_fds().find(fd);
  return it == open_fds().end() ? nullptr : it->second;
}

void bind_fd(int fd, Device* device) {
  std::lock_guard lock(registry_mutex());
  open_fds()[fd] = device;
}

// Lookup and removal share one lock, so of two concurrent closes only one gets the device.
Device* unbind_fd(int fd) {
  std::lock_guard lock(registry_mutex());
  auto it = open_fds().find(fd);
  if (it == open_fds().end()) {
    return nullptr;
  }
  Device* device = it->second;
  open_fds().erase(it);
  return device;
}

void record_command(std::vector<std::string> argv) {
  std::lock_guard lock(registry_mutex());
  commands().push_back(std::move(argv));
}

std::vector<std::vector<std::string>> recorded_commands() {
  std::lock_guard lock(registry_mutex());
  return commands();
}

void clear_recorded_commands() {
  std::lock_guard lock(registry_mutex());
  commands().clear();
}

std::string board_root() {
  const char* root = std::getenv("KELVANE_ROOT");
  std::string path = (root != nullptr && root[0] != '\0') ? root : kDefaultBoardRoot;
  // "/tmp/x//" becomes "/tmp/x", since the paths appended to it begin with a slash; a lone "/" is
  // kept.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace sim
