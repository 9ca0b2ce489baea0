// The start block: one line naming the build, the wireless link, the
// interface address and the sensor and motor firmware versions, printed on
// standard output between "<starting info>" and "</starting info>".
#pragma once

#include <cstdint>

struct kelvane_version_t {
  int32_t major;
  int32_t minor;
  int32_t revision;
};

// The flight program's own build: 1.0.2.
inline constexpr kelvane_version_t kKelvaneStartInfoVersion{1, 0, 2};
inline constexpr char kKelvaneStartInfoInterface[] = "ath0";

// wifi_ok: 1 once the link is up, 0 when it never came up.
void kelvane_print_start_info(int32_t wifi_ok);
// The same block for another build's version.
void kelvane_print_start_info_version(const kelvane_version_t& version, int32_t wifi_ok);
