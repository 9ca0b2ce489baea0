// The flight program's initialisation before its threads start: the AT
// transport, the configuration loaded and bound, the communication server
// record with its socket table, and the event flag groups of the flight core.
#pragma once

#include <cstdint>

#include "platform/com/vp_com_socket.h"

// The communication server's listeners, by descriptor: 0 navdata, 2 AT
// commands, 4 the main module's hook, 5 the control port; 1 and 3 stay zero.
inline constexpr int32_t kKelvaneSocketCount = 6;
inline constexpr int32_t kKelvaneSocketNavdata = 0;
inline constexpr int32_t kKelvaneSocketAtcmd = 2;
inline constexpr int32_t kKelvaneSocketHook = 4;
inline constexpr int32_t kKelvaneSocketControl = 5;
extern vp_com_socket_t kelvane_com_sockets[kKelvaneSocketCount];

// The server's select time-out.
inline constexpr int32_t kKelvaneServerTimeoutS = 2;

// Fills the server record of the state record and the socket table.
void kelvane_com_init();

// Returns the last flag creation's result.
int kelvane_init();
