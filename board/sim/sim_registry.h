// Internals shared by the sim back-end's files.
#pragma once

#include <string>
#include <vector>

#include "board/sim/sim_device.h"

namespace sim {

// Used when KELVANE_ROOT is unset or empty.
inline constexpr const char* kDefaultBoardRoot = "/tmp/kelvane-root";

Device* device_for_path(const char* path);
void bind_fd(int fd, Device* device);
Device* unbind_fd(int fd);
void record_command(std::vector<std::string> argv);

}  // namespace sim
