// The "vp_com_server" thread: brings the Wi-Fi link up, opens every listening
// socket and serves them all with one select loop, handing connections and
// received data to the callbacks in the descriptors. Also the readiness
// handshake by which start-up learns that the link is up.
#pragma once

#include <cstdint>

#include "platform/com/vp_com.h"
#include "platform/com/vp_com_socket.h"

inline constexpr int kVpComServerMaxClients = 16;
inline constexpr int kVpComServerBufferSize = 2048;  // bytes of one read

struct vp_com_server_t {
  int32_t running;  // 1 while the loop runs; the loop ends when it is no longer 1
  vp_com_t* link;
  void* local_config;  // the link's vp_com_wifi_config_t
  void* connection;    // the link's vp_com_wifi_connection_t
  int32_t socket_count;
  vp_com_socket_t* sockets;  // the listeners
  int32_t timeout_armed;     // 1: select waits at most the time-out below
  int32_t timeout_s;
  int32_t timeout_us;
};

// Thread body; the argument is the server record.
void vp_com_server_thread(void* server);

// Creates the ready mutex and condition (once) and sets the server not
// running. Called before the thread starts.
int vp_com_server_ready_init();
// 0 when the server runs within the time-out (rounded down to 10 ms), else -1.
int vp_com_wait_server_ready(uint32_t timeout_ms);
int vp_com_wait_server_ready_untimed();
