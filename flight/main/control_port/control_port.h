// The control port: a TCP server on port 5559 for bulk transfers armed by
// AT*CTRL: installing an update package stored on the aircraft, receiving
// the sensor-board firmware, sending the whole configuration.
//
// control_port_set_mode sits in a file of its own (another program links its
// own version); it reaches the port's state through control_port_state and
// the helpers below, never through file-static state.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/com/vp_com_socket.h"
#include "platform/os/sup_mutex.h"

inline constexpr int32_t kControlPortNumber = 5559;
inline constexpr int32_t kControlPortBacklog = 1;

// Transfer modes of AT*CTRL.
inline constexpr int32_t kControlModeIdle = 0;
inline constexpr int32_t kControlModeInstallUpdate = 1;
inline constexpr int32_t kControlModeUploadFirmware = 2;
inline constexpr int32_t kControlModeBusy = 3;
inline constexpr int32_t kControlModeSendConfig = 4;
inline constexpr int32_t kControlModeCancel = 5;

inline constexpr char kControlUpdatePackage[] = "/update/quadrel_update.upk";
inline constexpr char kControlFirmwareFile[] = "/pic.hex";
// A sensor-board firmware image in HEX text is a few hundred kilobytes; an
// announced size above this is not one and would only fill the flash.
inline constexpr uint32_t kControlUploadMaxBytes = 4u * 1024u * 1024u;
// A progress line at least every this many bytes.
inline constexpr uint32_t kControlProgressBytes = 65536;
// Pause after the whole configuration went out and before a received file
// is closed.
inline constexpr uint32_t kControlSettleMs = 1000;
// A client that takes no configuration bytes for this long is given up.
inline constexpr int kControlSendTimeoutMs = 2000;

// The port's state. The AT command thread (AT*CTRL) and the "vp_com_server"
// thread (connection events, data) share it under its mutex.
struct control_port_state_t {
  sup_mutex_t mutex{PTHREAD_MUTEX_INITIALIZER};
  int32_t mode = kControlModeIdle;  // idle while no transfer is armed
  uint32_t announced = 0;           // bytes the transfer expects
  uint32_t received = 0;            // bytes received since the connect or the arming
  uint32_t since_last_line = 0;     // bytes since the last progress line
  int32_t connected = 0;
  vp_com_socket_t* connection = nullptr;  // the connected client, NULL when none
  vp_com_write_t write = nullptr;         // its send function
  FILE* file = nullptr;                   // the file being received, NULL when none
  const char* file_path = nullptr;        // its system path, for the messages
  int32_t holds_input = 0;                // 1 while the transfer holds the pilot's input
};
extern control_port_state_t control_port_state;

// Fills the descriptor of the listening socket: server, TCP, port 5559,
// backlog 1, the two callbacks below.
void control_port_config(vp_com_socket_t* socket);

// Connect (0) and disconnect (1) events of the server loop; returns 0. One
// client at a time: the listener is marked busy while one is connected.
int control_port_event(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
                       vp_com_write_t write);
// Data of the connected client; returns 0.
int control_port_receive(vp_com_socket_t* client, const uint8_t* buffer, int32_t* length,
                         uint32_t sender);

// The AT*CTRL action: 0 when accepted, 1 when busy (a cancel is taken even
// then), unknown, refused, or (mode 4) the configuration could not be sent.
int control_port_set_mode(int32_t mode, uint32_t size);

// Checks the stored update package and sets STATE_UPDATE_VALID when it is
// whole; 0 when it is also newer than the running program, else -1.
int update_check_file();

// ---- Steps of the modes, shared by the versions of control_port_set_mode.

// Holds the port's mutex for a scope.
class control_port_lock_t {
 public:
  control_port_lock_t() { sup_mutex_lock(&control_port_state.mutex); }
  ~control_port_lock_t() { sup_mutex_unlock(&control_port_state.mutex); }
  control_port_lock_t(const control_port_lock_t&) = delete;
  control_port_lock_t& operator=(const control_port_lock_t&) = delete;
};

// The rest take the mutex held.
// Arms a transfer: mode, announced size, both byte counts from 0.
void control_port_arm(int32_t mode, uint32_t size);
// The pilot's input is ignored while a transfer holds it.
void control_port_take_input();
void control_port_release_input();
// Creates the file to receive into (after the flash is prepared); 0, or -1
// logged, with the transfer ended.
int control_port_open_file(const char* path);
// Closes the file being received, if any, and syncs the flash.
void control_port_close_file();
// Back to idle: the file closed, the input released, STATE_CONFIG_BUSY clear.
void control_port_end_transfer();
// Sends the whole configuration to the connected client; 0, or -1 when no
// client is connected or a send failed.
int control_port_send_config();

// Mode 1's check of the stored package, without the mutex (it reads the
// whole package): the boot volume is switched to the updater when the
// package is whole and newer than the running program.
void control_port_install_update();
