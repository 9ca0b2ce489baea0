// The link-defaults records: the Wi-Fi link, interface configuration and
// connection record that start-up hands to the "vp_com_server" thread, the
// serial link records, and socket descriptor set-up.
#pragma once

#include <cstdint>

#include "platform/com/vp_com.h"
#include "platform/com/vp_com_serial.h"
#include "platform/com/vp_com_socket.h"
#include "platform/com/vp_com_wifi.h"

// The network name of NETWORK:ssid_single_player: the address of its 64-byte
// field in the program's configuration record. Each program's configuration
// table supplies it.
char* config_get_ssid_single_player();

vp_com_t* com_config_wifi_link();
// The interface configuration, its address replaced by the interface's
// current IPv4 address when it has one.
vp_com_wifi_config_t* com_config_wifi_interface();
// The connection record, its network name the configured one (at most 32
// characters).
vp_com_wifi_connection_t* com_config_wifi_connection();

int com_socket_clear(vp_com_socket_t* socket, int32_t role);
int com_socket_init(vp_com_socket_t* socket, int32_t role, int32_t port);

vp_com_t* com_config_serial_link();
vp_com_serial_config_t* com_config_serial_pa0();
vp_com_serial_config_t* com_config_serial_pa1();
vp_com_serial_config_t* com_config_serial_pa2();
int32_t* com_config_serial_state_pa0();
int32_t* com_config_serial_state_pa1();
int32_t* com_config_serial_state_pa2();
