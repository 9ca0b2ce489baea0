// The communication library's link object: one record per link (a Wi-Fi
// interface or a serial device) whose table of operations is filled by the
// link's type, with reference-counted start and stop, the library's result
// codes and the process-wide error-text registry.
#pragma once

#include <cstdint>

#include "platform/os/sup_mutex.h"

struct vp_com_socket_t;

// Results: module number 0xBB in the high 16 bits, the code in the low 16.
// Callers test the low 16 bits only, so a plain 0 succeeds too.
inline constexpr int32_t kVpComModule = 0xBB;
inline constexpr int kVpComOk = 0xBB0000;
inline constexpr int kVpComError = 0xBB0001;
inline constexpr int kVpComNotFound = 0xBB0002;
inline constexpr int kVpComParamError = 0xBB0003;
inline constexpr int kVpComNotSupported = 0xBB0004;
inline constexpr int kVpComNotInitialized = 0xBB0005;
inline constexpr int kVpComAdapterError = 0xBB0006;
inline constexpr int kVpComUnreachable = 0xBB0007;
inline constexpr int kVpComSocketError = 0xBB0008;
inline constexpr int kVpComNotConnected = 0xBB0009;

constexpr bool vp_com_succeeded(int result) {
  return (result & 0xFFFF) == 0;
}

// Link types.
inline constexpr int32_t kVpComWifi = 1;
inline constexpr int32_t kVpComSerial = 2;

// Read and write functions handed back by opening a socket. The length goes
// in as the bytes wanted or offered and comes back as the bytes moved (0 when
// the device has nothing or cannot take anything now).
using vp_com_read_t = int (*)(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length);
using vp_com_write_t = int (*)(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length);

struct vp_com_t;

// Every connection record starts with this word.
struct vp_com_connection_t {
  int32_t up;  // 1 connected, 0 not
};

// The eleven operations of a link, in slot order.
struct vp_com_ops_t {
  int (*init)();
  int (*shutdown)();
  int (*network_adapter_lookup)(void* out);
  int (*inquire)(void* a, void* b, void* c);
  int (*local_config)(void* config);
  int (*connect)(vp_com_t* link, void* connection, int32_t word);
  int (*disconnect)(void* config, void* connection);
  int (*query)(void* config, int32_t* out);
  int (*wait_connections)(void** connection_field, vp_com_socket_t* socket, vp_com_socket_t* client,
                          int32_t backlog);
  int (*open)(void* config, void* connection, vp_com_socket_t* socket, vp_com_read_t* read_out,
              vp_com_write_t* write_out);
  int (*close)(vp_com_socket_t* socket);
};

// The application zeroes a link and sets its type before the first use.
struct vp_com_t {
  int32_t type;           // kVpComWifi or kVpComSerial; any other keeps the ops the caller filled
  int32_t mutex_created;  // the mutex is created while this is 0
  int32_t init_count;     // initialisations not yet matched by a shutdown
  sup_mutex_t mutex;      // guards connect, disconnect and the count
  void* local_config;     // the configuration in force, NULL until set
  void* connection;       // the connection record in force, NULL until a connect succeeds
  int32_t spare[2];
  vp_com_ops_t ops;
};

int vp_com_init(vp_com_t* link);
int vp_com_shutdown(vp_com_t* link);
int vp_com_local_config(vp_com_t* link, void* config);
int vp_com_connect(vp_com_t* link, void* connection, int32_t word);
int vp_com_disconnect(vp_com_t* link);
int vp_com_query(vp_com_t* link, int32_t* out);
int vp_com_network_adapter_lookup(vp_com_t* link, void* out);
int vp_com_inquire(vp_com_t* link, void* a, void* b, void* c);
int vp_com_open_socket(vp_com_t* link, vp_com_socket_t* socket, vp_com_read_t* read_out,
                       vp_com_write_t* write_out);
int vp_com_close_socket(vp_com_t* link, vp_com_socket_t* socket);
int vp_com_wait_connections(vp_com_t* link, vp_com_socket_t* socket, vp_com_socket_t* client,
                            int32_t backlog);
// Option bits of a TCP socket: 1 non-blocking, 2 no Nagle delay.
int vp_com_sockopt(vp_com_t* link, vp_com_socket_t* socket, int32_t options);

// MAC addresses are 6 bytes; the text form is 17 characters.
inline constexpr int kVpComMacSize = 6;
inline constexpr int kVpComMacTextSize = 17;
int vp_com_mac_compare(const uint8_t* a, const uint8_t* b);
int vp_com_mac_copy(const uint8_t* source, uint8_t* destination);
// Writes 17 characters and no terminating NUL.
int vp_com_mac_to_text(const uint8_t* mac, char* text);
int vp_com_text_to_mac(const char* text, uint8_t* mac);

const char* vp_com_error_text(int32_t code);

// Error-text registry: one text function per module number.
using error_text_function_t = const char* (*)(int32_t code);
struct error_text_entry_t {
  int32_t module;
  error_text_function_t text;
};
inline constexpr int kErrorTextRegistrySize = 8;
// 0, or -1 when the registry is full. A module already registered keeps its
// first function.
int error_text_register(int32_t module, error_text_function_t text);
// The text of a code by its module (high 16 bits), or "Erreur". The buffer is
// shared: the text stays valid until the next call.
const char* error_text_get(int32_t code);
