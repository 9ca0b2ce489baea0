// The serial back-end of a link: a serial device in raw mode at its speed,
// with the optional start-up synchronisation word, and the read and write
// functions over the device.
#pragma once

#include <cstdint>

#include "platform/com/vp_com.h"

inline constexpr int kVpComDevicePathSize = 32;

struct vp_com_serial_config_t {
  char device[kVpComDevicePathSize];  // board path of the device, NUL-terminated
  int32_t speed;                      // termios speed code of the traffic (B115200, B460800 ...)
  int32_t sync_speed;                 // termios speed code during the synchronisation
  int32_t sync;                       // 1: synchronise when the device is opened
  int32_t synced;                     // 1 once synchronised; later opens skip the exchange
  int32_t blocking;                   // 1: blocking device, 0: non-blocking
};

// The word one side sends and the other waits for: 21 characters and their
// NUL (the zeros in "C0M" and "SYNCHR0" are digits).
inline constexpr char kVpComSerialSyncWord[] = "VP_C0M_SERIAL_SYNCHR0";
inline constexpr int kVpComSerialSyncSize = sizeof kVpComSerialSyncWord;
static_assert(kVpComSerialSyncSize == 22);

// Pause after either side of the synchronisation, ms.
inline constexpr uint64_t kVpComSerialSyncPauseMs = 100;

// At most this many serial devices are open at once; each keeps the terminal
// settings it had when it was opened.
inline constexpr int kVpComSerialMaxOpen = 8;

extern const vp_com_ops_t vp_com_serial_ops;

int vp_com_serial_init();
int vp_com_serial_shutdown();
int vp_com_serial_network_adapter_lookup(void* out);
int vp_com_serial_inquire(void* a, void* b, void* c);
int vp_com_serial_local_config(void* config);
int vp_com_serial_connect(vp_com_t* link, void* connection, int32_t word);
int vp_com_serial_disconnect(void* config, void* connection);
int vp_com_serial_wait_connections(void** connection_field, vp_com_socket_t* socket,
                                   vp_com_socket_t* client, int32_t backlog);
int vp_com_serial_open(void* config, void* connection, vp_com_socket_t* socket,
                       vp_com_read_t* read_out, vp_com_write_t* write_out);
int vp_com_serial_close(vp_com_socket_t* socket);

int vp_com_serial_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length);
int vp_com_serial_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length);
