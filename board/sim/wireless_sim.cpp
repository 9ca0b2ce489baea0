// The simulated board's radio. The host's interfaces have no wireless
// extensions (the kernel answers ENOTTY), so a stand-in keeps mode, network
// name and key per interface. Only interfaces that exist answer, as only a
// plugged module would.
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "board/wireless.h"

namespace {

// The state of an interface nobody has configured yet: infrastructure mode, no network name and
// encryption off.
struct radio_t {
  int mode = IW_MODE_INFRA;
  int essid_on = 0;
  // The extra byte keeps a name of full length terminated.
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  unsigned char key[IW_ENCODING_TOKEN_MAX] = {};
  int key_size = 0;
  int key_flags = IW_ENCODE_DISABLED;
};

std::mutex g_mutex;
std::map<std::string, radio_t> g_radios;

constexpr char kProtocolName[] = "IEEE 802.11b";
constexpr int kHighestMode = IW_MODE_MONITOR;

int fail(int error) {
  errno = error;
  return -1;
}

// if_nametoindex gives 0 for a name the system does not know.
bool present(const char* ifname) {
  return ifname != nullptr && if_nametoindex(ifname) != 0;
}

}  // namespace

int board_iw_sockets_open() {
  return ::socket(AF_INET, SOCK_DGRAM, 0);
}

int board_iw_get_basic_config(int skfd, const char* ifname, wireless_config* info) {
  if (skfd < 0 || info == nullptr) {
    return fail(EBADF);
  }
  if (!present(ifname)) {
    return fail(ENODEV);
  }
  std::lock_guard lock(g_mutex);
  // The first request for an interface creates its entry with the defaults.
  const radio_t& radio = g_radios[ifname];
  // Clearing the whole structure leaves the flags for frequency and network ID at 0, so the caller
  // sees both as absent.
  std::memset(info, 0, sizeof *info);
  std::snprintf(info->name, sizeof info->name, "%s", kProtocolName);
  info->has_mode = 1;
  info->mode = radio.mode;
  info->has_essid = 1;
  info->essid_on = radio.essid_on;
  std::snprintf(info->essid, sizeof info->essid, "%s", radio.essid);
  info->essid_len = static_cast<int>(std::strlen(radio.essid));
  info->has_key = 1;
  std::memcpy(info->key, radio.key, sizeof radio.key);
  info->key_size = radio.key_size;
  info->key_flags = radio.key_flags;
  return 0;
}

int board_iw_set_basic_config(int skfd, const char* ifname, wireless_config* info) {
  if (skfd < 0 || info == nullptr) {
    return fail(EBADF);
  }
  if (!present(ifname)) {
    return fail(ENODEV);
  }
  // Everything is checked before anything is stored, so a refused request leaves the radio
  // unchanged. The key size limit also bounds the copy below.
  if ((info->has_mode != 0 && (info->mode < 0 || info->mode > kHighestMode)) ||
      (info->has_key != 0 && (info->key_size < 0 || info->key_size > IW_ENCODING_TOKEN_MAX))) {
    return fail(EINVAL);
  }
  std::lock_guard lock(g_mutex);
  radio_t& radio = g_radios[ifname];
  if (info->has_mode != 0) {
    radio.mode = info->mode;
  }
  if (info->has_key != 0) {
    // A shorter key must not keep the tail of the old one: after 13 bytes, a 5-byte key leaves the
    // other 8 at zero.
    std::memset(radio.key, 0, sizeof radio.key);
    std::memcpy(radio.key, info->key, static_cast<size_t>(info->key_size));
    radio.key_size = info->key_size;
    radio.key_flags = info->key_flags;
  }
  if (info->has_essid != 0) {
    radio.essid_on = info->essid_on;
    // The bounded length covers a name that fills the field without a terminator.
    const size_t length = strnlen(info->essid, IW_ESSID_MAX_SIZE);
    std::memset(radio.essid, 0, sizeof radio.essid);
    // Switching the name off also forgets it, so a later read gives an empty name of length 0.
    if (info->essid_on != 0) {
      std::memcpy(radio.essid, info->essid, std::min<size_t>(length, IW_ESSID_MAX_SIZE));
    }
  }
  return 0;
}

// Login keys ("l:") need the radio's own key derivation, which the stand-in
// does not have; every other form is plain text parsing.
int board_iw_in_key_full(int skfd, const char* ifname, const char* input, unsigned char* key,
                         __u16* /*flags*/) {
  if (skfd < 0 || input == nullptr || key == nullptr) {
    return fail(EBADF);
  }
  if (!present(ifname)) {
    return fail(ENODEV);
  }
  if (std::strncmp(input, "l:", 2) == 0) {
    return fail(EOPNOTSUPP);
  }
  // The text is parsed by libiw, whose result is returned as the key size; flags is left
  // unwritten.
  return iw_in_key(input, key);
}
