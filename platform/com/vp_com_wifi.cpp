/*
 * Implements the Wi-Fi side of a link: a table of operations, the radio steps behind joining and
 * leaving a network, and the set-up of interface addresses. Socket operations in the table go
 * straight to the IPv4 socket functions, and several others just report success. The radio steps
 * work on one wireless_config record that the caller passes from step to step, so what one step
 * marks present or absent is still there for the next. Address changes go through ioctl requests
 * that name the interface.
 */
#include "platform/com/vp_com_wifi.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/wireless.h"
#include "platform/com/vp_com_socket.h"

namespace {

constexpr char kNetDevPath[] = "/proc/net/dev";
constexpr int kNetDevLineSize = 1024;

}  // namespace

// The entries are matched to the fields by position, so their order must follow vp_com_ops_t. Init
// and shutdown share a signature, so the types would not reveal a swap of the two.
const vp_com_ops_t vp_com_wifi_ops = {
    vp_com_wifi_init,       vp_com_wifi_shutdown,     vp_com_wifi_network_adapter_lookup,
    vp_com_wifi_inquire,    vp_com_wifi_local_config, vp_com_wifi_connect,
    vp_com_wifi_disconnect, vp_com_wifi_query,        vp_com_wifi_wait_connections,
    vp_com_wifi_open,       vp_com_wifi_close,
};

int vp_com_wifi_init() {
  return kVpComOk;
}

int vp_com_wifi_shutdown() {
  return kVpComOk;
}

// The kernel's own list of interfaces, not a board path.
int vp_com_wifi_network_adapter_lookup(void* /*out*/) {
  if (FILE* file = std::fopen(kNetDevPath, "r")) {
    char line[kNetDevLineSize];
    while (std::fgets(line, sizeof line, file) != nullptr) {
    }
    std::fclose(file);
  }
  return kVpComOk;
}

int vp_com_wifi_inquire(void* /*a*/, void* /*b*/, void* /*c*/) {
  return kVpComOk;
}

int vp_com_wifi_disconnect(void* config_arg, void* /*connection*/) {
  const auto* config = static_cast<const vp_com_wifi_config_t*>(config_arg);
  if (config == nullptr) {
    return kVpComParamError;
  }
  // Gives a bounded, terminated copy of the interface name for the radio calls.
  const ifreq name = vp_com_interface_request(config->interface);
  const int skfd = board_iw_sockets_open();
  if (skfd < 0) {
    return -1;
  }
  // Starts from zeros, so the name is present but empty and off. Unlike vp_com_wifi_leave_network,
  // this does not read the current configuration first.
  wireless_config info{};
  info.has_essid = 1;
  const int result = board_iw_set_basic_config(skfd, name.ifr_name, &info) < 0 ? -1 : 0;
  ::close(skfd);
  return result;
}

int vp_com_wifi_query(void* /*config*/, int32_t* /*out*/) {
  return kVpComOk;
}

int vp_com_wifi_wait_connections(void** /*connection_field*/, vp_com_socket_t* socket,
                                 vp_com_socket_t* client, int32_t backlog) {
  return vp_com_socket_accept(socket, client, backlog);
}

int vp_com_wifi_open(void* /*config*/, void* /*connection*/, vp_com_socket_t* socket,
                     vp_com_read_t* read_out, vp_com_write_t* write_out) {
  return vp_com_socket_open(socket, read_out, write_out);
}

int vp_com_wifi_close(vp_com_socket_t* socket) {
  return vp_com_socket_close(socket);
}

int vp_com_wifi_leave_network(int skfd, const char* interface, wireless_config* info) {
  std::memset(info, 0, sizeof *info);
  board_iw_get_basic_config(skfd, interface, info);
  info->has_nwid = 0;
  info->has_freq = 0;
  info->has_mode = 0;
  info->has_key = 0;
  // The name has to be marked present for its empty, off state to be part of what is written. It
  // stays so in the record, and a following vp_com_wifi_apply_key with that record writes the key
  // with the name still off.
  info->has_essid = 1;
  info->essid_on = 0;
  std::memset(info->essid, 0, sizeof info->essid);
  info->essid_len = 0;
  return board_iw_set_basic_config(skfd, interface, info) < 0 ? -1 : 0;
}

int vp_com_wifi_apply_key(int skfd, const vp_com_wifi_config_t* config, wireless_config* info) {
  const ifreq name = vp_com_interface_request(config->interface);
  info->has_key = 1;
  std::memset(info->key, 0, sizeof info->key);
  if (config->secure != 0) {
    char text[kVpComWifiTextSize + 1];
    std::snprintf(text, sizeof text, "%.*s", kVpComWifiTextSize, config->key);
    __u16 flags = 0;
    // The result is the key's size in bytes: 26 hex digits give 13.
    const int size = board_iw_in_key_full(skfd, name.ifr_name, text, info->key, &flags);
    // A text that is no key must not reach the radio as a key of some size.
    if (size < 0 || size > static_cast<int>(sizeof info->key)) {
      std::memset(info->key, 0, sizeof info->key);
      return -1;
    }
    info->key_size = size;
    // The flags returned by the key parser are not used; a secured link gets the restricted flag
    // whatever they say.
    info->key_flags = kVpComWifiKeyRestricted;
  } else {
    info->key_size = 0;
    info->key_flags = kVpComWifiKeyDisabled;
  }
  return board_iw_set_basic_config(skfd, name.ifr_name, info) < 0 ? -1 : 0;
}

// Changes only the record and writes nothing to the radio. The name text is left as read, which
// lets vp_com_wifi_connect compare it afterwards.
void vp_com_wifi_prepare_join(const vp_com_wifi_config_t* config, wireless_config* info) {
  info->mode = config->infrastructure != 0 ? kVpComWifiManaged : kVpComWifiAdHoc;
  info->has_mode = 1;
  info->has_essid = 1;
  info->essid_on = 1;
  info->has_nwid = 0;
  info->has_freq = 0;
  info->has_key = 0;
}

// Expects a record already through vp_com_wifi_prepare_join, since only the name's text and length
// are filled in here.
int vp_com_wifi_join(int skfd, const char* interface, const char* name, wireless_config* info) {
  std::memset(info->essid, 0, sizeof info->essid);
  std::snprintf(info->essid, sizeof info->essid, "%.*s", kVpComNetworkNameSize, name);
  // Measured on the cut copy, so the length always agrees with the text written.
  info->essid_len = static_cast<int>(std::strlen(info->essid));
  if (board_iw_set_basic_config(skfd, interface, info) < 0) {
    std::fputs(" FAILED!", stdout);
    return -1;
  }
  vp_com_wifi_report_joined();
  return 0;
}

void vp_com_wifi_report_joined() {
  std::fputs(" OK!", stdout);
}

int vp_com_interface_updown(int socket, const char* interface, int up) {
  ifreq request = vp_com_interface_request(interface);
  // The current flags are read first so that the others survive the write. Raising 0x1002 gives
  // 0x1043, with IFF_UP as 0x1 and IFF_RUNNING as 0x40; lowering that again clears only IFF_UP and
  // gives 0x1042.
  if (::ioctl(socket, SIOCGIFFLAGS, &request) < 0) {
    return -1;
  }
  if (up != 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  return ::ioctl(socket, SIOCSIFFLAGS, &request) < 0 ? -1 : 0;
}

int vp_com_interface_configure(const char* interface, const char* address, const char* broadcast,
                               const char* netmask) {
  // Serves only as a handle for the interface requests; no data passes through it.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    return -1;
  }
  // The chain stops at the first failure, and the interface is raised only after every address is
  // set. The address comes before broadcast and netmask because Linux gives both default values
  // when the address is set.
  const bool ok = vp_com_interface_updown(s, interface, 0) == 0 &&
                  vp_com_interface_set_address(s, interface, SIOCSIFADDR, address) == 0 &&
                  vp_com_interface_set_address(s, interface, SIOCSIFBRDADDR, broadcast) == 0 &&
                  vp_com_interface_set_address(s, interface, SIOCSIFNETMASK, netmask) == 0 &&
                  vp_com_interface_updown(s, interface, 1) == 0;
  ::close(s);
  return ok ? 0 : -1;
}

ifreq vp_com_interface_request(const char* interface) {
  ifreq request{};
  if (interface != nullptr) {
    // Copies at most IFNAMSIZ - 1 characters into a zeroed field, so the last byte remains the
    // terminator. A null name gives an empty one.
    std::memcpy(request.ifr_name, interface, strnlen(interface, sizeof request.ifr_name - 1));
  }
  return request;
}
