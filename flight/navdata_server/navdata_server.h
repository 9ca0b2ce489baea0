// The navdata port and the "Navdata" thread. A client makes itself known by
// sending any datagram to UDP port 5554; from then on one navdata packet per
// acquisition cycle goes to the address of the last datagram received there,
// at the port's own number (the sender's source port is not used), until the
// server's time-out drops the client. The Navdata thread also watches the
// motor controllers' cut-out line on every cycle in which it sends.
#pragma once

#include <cstdint>

#include "platform/com/vp_com_socket.h"

inline constexpr int32_t kNavdataPort = 5554;
inline constexpr int32_t kNavdataBacklog = 1;
// A gap between two sends longer than this is logged, µs.
inline constexpr int32_t kNavdataSendGapUs = 1000000;
// In demo mode one acquisition cycle in this many sends (about 15 packets
// per second at 200 cycles per second).
inline constexpr uint32_t kNavdataDemoDivider = 13;

// The navdata listener: UDP server on 5554 with this module's callbacks.
void navdata_server_config(vp_com_socket_t* socket);

// Event callback of the listener: connect keeps the client and marks the
// listener busy, so that later datagrams reach the same client slot;
// disconnect forgets the client. Returns 0.
int navdata_server_select(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
                          vp_com_write_t write);
// Data callback: the datagram's sender becomes the destination of the next
// packets; the content is ignored. Returns 0.
int navdata_server_receive(vp_com_socket_t* client, const uint8_t* data, int32_t* length,
                           uint32_t sender);

// Builds and writes one packet to the kept client in one datagram: the write
// result, or 0 when there is no client. A packet the socket cannot take whole
// at once (full buffer, short write) is dropped; the next cycle sends a new
// one.
int navdata_send();

// The per-cycle hook of the program's main module, run at the top of every
// cycle of the thread; NULL brings back the default, which does nothing.
// Set before the thread starts.
void navdata_thread_set_loop_hook(int32_t (*hook)());

// Body of the thread "Navdata": one packet per acquisition cycle
// (`navdata_tick_flags`), one in 13 while GENERAL:navdata_demo is set, for as
// long as STATE_NAVDATA_ON stays set.
void navdata_thread_body(void* arg);
