/*
 * Holds the program's one set of Wi-Fi and serial link records and hands out pointers to them, so
 * a change made through a pointer is seen by every later caller. Two of the Wi-Fi getters also
 * refresh their record on each call, while the socket functions fill a record that the caller
 * owns.
 */
#include "platform/com/com_config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

namespace {

vp_com_t g_wifi_link = {kVpComWifi, 0, 0, {}, nullptr, nullptr, {}, {}};

// No wireless key is built in: a secured link gets its key from whoever
// fills this record.
vp_com_wifi_config_t g_wifi_config = {
    "ath0", "192.168.1.1", "255.255.255.0", "192.168.1.255", {"192.168.1.1", "192.168.1.1"}, 0, 0,
    "",     "FR",
};

vp_com_wifi_connection_t g_wifi_connection{};

vp_com_t g_serial_link = {kVpComSerial, 0, 0, {}, nullptr, nullptr, {}, {}};

// The B constants are termios speed codes, which need not equal the rate in numbers.
vp_com_serial_config_t g_serial_pa0 = {"/dev/ttyPA0", B115200, B460800, 1, 0, 1};
vp_com_serial_config_t g_serial_pa1 = {"/dev/ttyPA1", B115200, B460800, 1, 0, 0};
vp_com_serial_config_t g_serial_pa2 = {"/dev/ttyPA2", B115200, B460800, 1, 0, 0};
int32_t g_serial_state_pa0 = 0;
int32_t g_serial_state_pa1 = 0;
int32_t g_serial_state_pa2 = 0;

}  // namespace

vp_com_t* com_config_wifi_link() {
  return &g_wifi_link;
}

// Refreshes only the address field, from the IPv4 entry whose name equals the configured
// interface. If several match, the last one wins; if none does or the query fails, the previous
// address stays.
vp_com_wifi_config_t* com_config_wifi_interface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return &g_wifi_config;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_name == nullptr ||
        std::strncmp(entry->ifa_name, g_wifi_config.interface, sizeof g_wifi_config.interface) !=
            0) {
      continue;
    }
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
      std::snprintf(g_wifi_config.address, sizeof g_wifi_config.address, "%s", text);
    }
  }
  freeifaddrs(list);
  return &g_wifi_config;
}

vp_com_wifi_connection_t* com_config_wifi_connection() {
  const char* name = config_get_ssid_single_player();
  // Cleared first, so that a missing name leaves an empty field and a shorter one leaves no bytes
  // of its predecessor.
  std::memset(g_wifi_connection.network_name, 0, sizeof g_wifi_connection.network_name);
  if (name != nullptr) {
    std::snprintf(g_wifi_connection.network_name, sizeof g_wifi_connection.network_name, "%.*s",
                  kVpComNetworkNameSize, name);
  }
  return &g_wifi_connection;
}

int com_socket_clear(vp_com_socket_t* socket, int32_t role) {
  if (socket == nullptr) {
    return -1;
  }
  *socket = vp_com_socket_t{};
  socket->role = role;
  return 0;
}

// Relies on com_socket_clear for the NULL check and for zeroing the fields not set here.
int com_socket_init(vp_com_socket_t* socket, int32_t role, int32_t port) {
  if (com_socket_clear(socket, role) != 0) {
    return -1;
  }
  socket->type = kVpComTcp;
  socket->port = port;
  return 0;
}

vp_com_t* com_config_serial_link() {
  return &g_serial_link;
}
vp_com_serial_config_t* com_config_serial_pa0() {
  return &g_serial_pa0;
}
vp_com_serial_config_t* com_config_serial_pa1() {
  return &g_serial_pa1;
}
vp_com_serial_config_t* com_config_serial_pa2() {
  return &g_serial_pa2;
}
// The state words start at 0 and are shared through these pointers, one per port.
int32_t* com_config_serial_state_pa0() {
  return &g_serial_state_pa0;
}
int32_t* com_config_serial_state_pa1() {
  return &g_serial_state_pa1;
}
int32_t* com_config_serial_state_pa2() {
  return &g_serial_state_pa2;
}
