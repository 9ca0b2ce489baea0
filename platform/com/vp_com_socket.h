// Socket descriptors and the IPv4 socket functions of the Wi-Fi link: open,
// close, accept, options, and the read and write functions of TCP and UDP.
#pragma once

#include <cstdint>

#include "platform/com/vp_com.h"

inline constexpr int32_t kVpComClient = 0;  // connects out
inline constexpr int32_t kVpComServer = 1;  // binds and listens

inline constexpr int32_t kVpComTcp = 1;
inline constexpr int32_t kVpComUdp = 2;

inline constexpr int32_t kVpComEventConnect = 0;
inline constexpr int32_t kVpComEventDisconnect = 1;

inline constexpr int kVpComAddressTextSize = 32;

// The connect callback refuses a client when the low 16 bits of its result
// are not 0.
using vp_com_event_callback_t = int (*)(vp_com_socket_t* listener, vp_com_socket_t* client,
                                        int32_t event, vp_com_write_t write);
// The buffer is the server's: a callback copies what it keeps. The sender is
// an IPv4 address in network order.
using vp_com_data_callback_t = int (*)(vp_com_socket_t* client, const uint8_t* buffer,
                                       int32_t* length, uint32_t sender);

struct vp_com_socket_t {
  int32_t role;           // kVpComClient or kVpComServer
  int32_t type;           // kVpComTcp or kVpComUdp
  uint32_t peer_address;  // network order: where UDP writes go; a UDP read sets it to the sender
  int32_t port;           // local port of a server, remote port of a client and of UDP writes
  char address_text[kVpComAddressTextSize];  // dotted peer address of a TCP client or UDP socket
  vp_com_event_callback_t event_callback;
  vp_com_data_callback_t data_callback;
  int32_t fd;               // 0 when closed
  int32_t closed;           // 1: not served by the server loop
  vp_com_socket_t* parent;  // a client slot's listener
  int32_t backlog;
};
// The board's layout: 72 bytes with 32-bit pointers.
static_assert(sizeof(void*) != 4 || sizeof(vp_com_socket_t) == 72);

// Fills a listening descriptor of the server record; the rest of it zero.
void vp_com_socket_server_config(vp_com_socket_t* socket, int32_t type, int32_t port,
                                 int32_t backlog, vp_com_event_callback_t event_callback,
                                 vp_com_data_callback_t data_callback);

int vp_com_socket_open(vp_com_socket_t* socket, vp_com_read_t* read_out, vp_com_write_t* write_out);
int vp_com_socket_close(vp_com_socket_t* socket);
int vp_com_socket_accept(vp_com_socket_t* socket, vp_com_socket_t* client, int32_t backlog);
int vp_com_tcp_options(vp_com_socket_t* socket, int32_t bits);
int vp_com_udp_resolve(vp_com_socket_t* socket);
// Accepts one pending connection of a listening descriptor: the new
// descriptor (never 0, which marks a closed socket), or -1.
int vp_com_socket_accept_pending(int32_t listener_fd);

int vp_com_tcp_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length);
int vp_com_tcp_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length);
int vp_com_udp_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length);
int vp_com_udp_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length);

// Bit values of vp_com_tcp_options.
inline constexpr int32_t kVpComNonBlocking = 1;
inline constexpr int32_t kVpComNoDelay = 2;
