// The main module's hooks: fixed points where the loops, the socket table and
// the system log call into the program. In the flight program they do
// nothing and return 0.
#pragma once

#include <cstdint>

#include "platform/com/vp_com_socket.h"

// Every cycle of the Video, Video_Hori, Navdata and Acquisition loops.
int32_t kelvane_loop_hook();
// Socket descriptor 4 of the communication server; left as it is.
int32_t kelvane_init_hook(vp_com_socket_t* socket);
// Trace hook of the system log.
int kelvane_trace(const char* format, ...);
// Kept for programs that link their own; nothing calls them here.
int32_t kelvane_hook_a();
int32_t kelvane_hook_b();
int32_t kelvane_hook_c();
