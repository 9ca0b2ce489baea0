// The Wi-Fi back-end of a link: joins a wireless network by name through the
// wireless extensions, configures the interface's IPv4 addresses and key, and
// forwards socket work to the IPv4 socket functions.
#pragma once

#include <net/if.h>

#include <cstdint>

#include "platform/com/vp_com.h"

// The radio's basic configuration (board/wireless.h).
struct wireless_config;

inline constexpr int kVpComWifiTextSize = 32;
// A network name is at most 32 characters; the record keeps its terminator.
inline constexpr int kVpComNetworkNameSize = 32;

// Wireless key flags: restricted (key in force) and disabled.
inline constexpr int kVpComWifiKeyRestricted = 0x4000;
inline constexpr int kVpComWifiKeyDisabled = 0x8000;

// Wireless modes.
inline constexpr int kVpComWifiAdHoc = 1;
inline constexpr int kVpComWifiManaged = 2;

struct vp_com_wifi_config_t {
  char interface[kVpComWifiTextSize];  // "ath0"
  char address[kVpComWifiTextSize];    // replaced at start by the interface's current address
  char netmask[kVpComWifiTextSize];
  char broadcast[kVpComWifiTextSize];
  char other_address[2][kVpComWifiTextSize];  // not read
  int32_t infrastructure;                     // 1 selects managed mode, 0 ad-hoc
  int32_t secure;                             // 1 enables address and key set-up
  char key[kVpComWifiTextSize];  // key text (26 hex digits for 104 bits); never printed
  char country[4];               // not read
};

struct vp_com_wifi_connection_t {
  int32_t up;
  char network_name[kVpComNetworkNameSize + 1];
};

extern const vp_com_ops_t vp_com_wifi_ops;

int vp_com_wifi_init();
int vp_com_wifi_shutdown();
int vp_com_wifi_network_adapter_lookup(void* out);
int vp_com_wifi_inquire(void* a, void* b, void* c);
int vp_com_wifi_local_config(void* config);
int vp_com_wifi_connect(vp_com_t* link, void* connection, int32_t word);
int vp_com_wifi_disconnect(void* config, void* connection);
int vp_com_wifi_query(void* config, int32_t* out);
int vp_com_wifi_wait_connections(void** connection_field, vp_com_socket_t* socket,
                                 vp_com_socket_t* client, int32_t backlog);
int vp_com_wifi_open(void* config, void* connection, vp_com_socket_t* socket,
                     vp_com_read_t* read_out, vp_com_write_t* write_out);
int vp_com_wifi_close(vp_com_socket_t* socket);

// Steps that each version of local_config and connect is made of.
// Reads the basic configuration and writes it back with the network name
// present, empty and off: the interface leaves its network. `info` keeps
// what was written.
int vp_com_wifi_leave_network(int skfd, const char* interface, wireless_config* info);
// Marks the key present (with `secure` the key text in force, else a zeroed
// disabled key) and writes `info`: 0, or -1 when the key text is not a key or
// the write failed.
int vp_com_wifi_apply_key(int skfd, const vp_com_wifi_config_t* config, wireless_config* info);
// Sets the mode by `infrastructure`, the network name present and on, and
// network ID, frequency and key absent.
void vp_com_wifi_prepare_join(const vp_com_wifi_config_t* config, wireless_config* info);
// Writes `name` (at most 32 characters) with `info` and prints " OK!" or
// " FAILED!": 0 or -1.
int vp_com_wifi_join(int skfd, const char* interface, const char* name, wireless_config* info);
// " OK!": the interface already carries the name.
void vp_com_wifi_report_joined();

// Interface addresses, on an AF_INET datagram socket.
int vp_com_interface_updown(int socket, const char* interface, int up);
// Issues `request` (SIOCSIFADDR, SIOCSIFBRDADDR, SIOCSIFNETMASK) with the
// dotted `address` unless SIOCGIFADDR already shows it: 0 or -1.
int vp_com_interface_set_address(int socket, const char* interface, unsigned long request,
                                 const char* address);
int vp_com_interface_configure(const char* interface, const char* address, const char* broadcast,
                               const char* netmask);

// A zeroed request naming the interface (cut to IFNAMSIZ - 1 characters).
ifreq vp_com_interface_request(const char* interface);
