/*
 * Runs a serial device as a link. Opening it saves the terminal settings, optionally exchanges a
 * synchronisation word at its own speed, then sets raw mode at the traffic speed and hands back
 * the read and write functions; closing restores what was saved. Saved settings live in one
 * process-wide table keyed by descriptor, and two process-wide mutexes admit one sender and one
 * waiter at a time. Connect and disconnect only set the up word, as the device itself is handled
 * by open and close.
 */
#include "platform/com/vp_com_serial.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "platform/com/vp_com_socket.h"

namespace {

// The settings a device had when it was opened, restored when it closes.
struct saved_settings_t {
  int32_t fd;
  bool used;
  termios settings;
};

pthread_mutex_t g_saved_mutex = PTHREAD_MUTEX_INITIALIZER;
std::array<saved_settings_t, kVpComSerialMaxOpen> g_saved{};

// Shared by every serial link: one sending and one waiting synchronisation
// at a time. Created once for the process.
pthread_once_t g_sync_once = PTHREAD_ONCE_INIT;
sup_mutex_t g_read_sync;
sup_mutex_t g_write_sync;
bool g_sync_ready = false;

// Runs once through pthread_once, so a failed creation is not retried: g_sync_ready stays false
// and every later serial init returns kVpComError.
void create_sync_mutexes() {
  g_sync_ready = sup_mutex_init(&g_read_sync, 0) == 0 && sup_mutex_init(&g_write_sync, 0) == 0;
}

bool sync_mutexes_ready() {
  pthread_once(&g_sync_once, create_sync_mutexes);
  return g_sync_ready;
}

// Returns false when all slots hold other descriptors; this is what limits the number of open
// devices.
bool save_settings(int32_t fd, const termios& settings) {
  pthread_mutex_lock(&g_saved_mutex);
  saved_settings_t* slot = nullptr;
  for (auto& entry : g_saved) {
    if (entry.used && entry.fd == fd) {
      slot = &entry;
      break;
    }
    // Remembers the first free slot but keeps searching, because an entry for the same descriptor
    // further on must be reused rather than duplicated.
    if (!entry.used && slot == nullptr) {
      slot = &entry;
    }
  }
  if (slot != nullptr) {
    *slot = {fd, true, settings};
  }
  pthread_mutex_unlock(&g_saved_mutex);
  return slot != nullptr;
}

bool take_settings(int32_t fd, termios* settings) {
  pthread_mutex_lock(&g_saved_mutex);
  bool found = false;
  for (auto& entry : g_saved) {
    if (entry.used && entry.fd == fd) {
      *settings = entry.settings;
      // Taking the settings also frees the slot, so a second take for the same descriptor finds
      // nothing unless it was saved again.
      entry.used = false;
      found = true;
      break;
    }
  }
  pthread_mutex_unlock(&g_saved_mutex);
  return found;
}

// Changes the caller's structure as well as the device, which is why open saves the original
// settings before the first call. TCSANOW applies them without waiting for pending output.
bool apply_raw(int fd, termios* settings, int32_t speed) {
  if (cfsetispeed(settings, static_cast<speed_t>(speed)) != 0 ||
      cfsetospeed(settings, static_cast<speed_t>(speed)) != 0) {
    return false;
  }
  cfmakeraw(settings);
  return tcsetattr(fd, TCSANOW, settings) == 0;
}

// Leaves the device as it was found and closes it.
void close_device(vp_com_socket_t* socket) {
  termios saved;
  // Restoring needs the descriptor still open, so it precedes the close. If the settings were
  // never saved, the device is just closed.
  if (take_settings(socket->fd, &saved)) {
    tcsetattr(socket->fd, TCSANOW, &saved);
  }
  board_close(socket->fd);
  socket->fd = -1;
}

int configuration_failure(vp_com_socket_t* socket) {
  // Copied first, because printf and the calls in close_device may overwrite errno.
  const int error = errno;
  std::printf("Serial device configuration failure (%s)", std::strerror(error));
  close_device(socket);
  return -1;
}

bool write_byte(int fd, uint8_t byte) {
  for (;;) {
    ssize_t n = board_write(fd, &byte, 1);
    if (n == 1) {
      return true;
    }
    // Only an interrupted or empty write is repeated; a full non-blocking device (EAGAIN) makes
    // the synchronisation fail.
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

// A read of nothing (end of file) fails too: the word can no longer come.
bool read_byte(int fd, uint8_t* byte) {
  for (;;) {
    ssize_t n = board_read(fd, byte, 1);
    if (n == 1) {
      return true;
    }
    // EAGAIN fails here too, so the waiting side of a non-blocking device gives up as soon as no
    // byte is pending.
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

// One side of the synchronisation, under that side's mutex; a configuration
// synchronised once skips the exchange.
template <typename Exchange>
bool synchronise(sup_mutex_t* side, vp_com_serial_config_t* config, Exchange exchange) {
  sup_mutex_lock(side);
  // The flag is tested under the mutex, so two opens on the same side sharing one configuration
  // exchange the word once.
  const bool ok = config->synced != 0 || exchange();
  if (ok) {
    config->synced = 1;
  }
  sup_mutex_unlock(side);
  if (ok) {
    // The pause comes after the unlock, so other links are not held up by it. It also applies when
    // the exchange was skipped.
    sup_thread_delay(kVpComSerialSyncPauseMs);
  }
  return ok;
}

bool send_sync_word(int fd) {
  // The count includes the terminating NUL, so 22 bytes go out and the receiver's match completes
  // on the NUL.
  for (int i = 0; i < kVpComSerialSyncSize; ++i) {
    if (!write_byte(fd, static_cast<uint8_t>(kVpComSerialSyncWord[i]))) {
      return false;
    }
  }
  return true;
}

// A byte that breaks the match sends the search back to the word's first
// byte without being tried as that first byte itself.
bool wait_sync_word(int fd) {
  int matched = 0;
  while (matched < kVpComSerialSyncSize) {
    uint8_t byte = 0;
    if (!read_byte(fd, &byte)) {
      return false;
    }
    // A matching byte advances by one: with 3 matched, the next must be entry 3, 'C', to reach 4.
    // The wait ends at 22.
    matched = byte == static_cast<uint8_t>(kVpComSerialSyncWord[matched]) ? matched + 1 : 0;
  }
  return true;
}

}  // namespace

// Entries follow the slot order of vp_com_ops_t. The null one is query, so vp_com_query on a
// serial link writes 0 and returns -1.
const vp_com_ops_t vp_com_serial_ops = {
    vp_com_serial_init,
    vp_com_serial_shutdown,
    vp_com_serial_network_adapter_lookup,
    vp_com_serial_inquire,
    vp_com_serial_local_config,
    vp_com_serial_connect,
    vp_com_serial_disconnect,
    nullptr,
    vp_com_serial_wait_connections,
    vp_com_serial_open,
    vp_com_serial_close,
};

int vp_com_serial_init() {
  return sync_mutexes_ready() ? kVpComOk : kVpComError;
}

int vp_com_serial_shutdown() {
  return kVpComOk;
}

int vp_com_serial_network_adapter_lookup(void* /*out*/) {
  return kVpComOk;
}

int vp_com_serial_inquire(void* /*a*/, void* /*b*/, void* /*c*/) {
  return kVpComOk;
}

// Nothing is checked or applied here; the record is first read when a socket is opened.
int vp_com_serial_local_config(void* /*config*/) {
  return kVpComOk;
}

int vp_com_serial_connect(vp_com_t* /*link*/, void* connection, int32_t /*word*/) {
  if (connection == nullptr) {
    return kVpComParamError;
  }
  static_cast<vp_com_connection_t*>(connection)->up = 1;
  return kVpComOk;
}

int vp_com_serial_disconnect(void* /*config*/, void* connection) {
  if (connection == nullptr) {
    return kVpComParamError;
  }
  static_cast<vp_com_connection_t*>(connection)->up = 0;
  return kVpComOk;
}

// A serial line has no callers to wait for, so the client is a copy of the socket with the same
// descriptor. Closing either one closes the device for both.
int vp_com_serial_wait_connections(void** /*connection_field*/, vp_com_socket_t* socket,
                                   vp_com_socket_t* client, int32_t /*backlog*/) {
  if (socket == nullptr || client == nullptr) {
    return kVpComParamError;
  }
  *client = *socket;
  return kVpComOk;
}

int vp_com_serial_open(void* config_arg, void* /*connection*/, vp_com_socket_t* socket,
                       vp_com_read_t* read_out, vp_com_write_t* write_out) {
  auto* config = static_cast<vp_com_serial_config_t*>(config_arg);
  if (config == nullptr || socket == nullptr) {
    return kVpComParamError;
  }
  char device[kVpComDevicePathSize + 1];
  // The precision stops the copy at 32 characters even if the field is full and has no NUL; the
  // buffer's extra byte holds the terminator.
  std::snprintf(device, sizeof device, "%.*s", kVpComDevicePathSize, config->device);
  // O_NOCTTY keeps the device from becoming the process's controlling terminal. Any blocking value
  // other than 1 opens it non-blocking.
  const int flags = O_RDWR | O_NOCTTY | (config->blocking == 1 ? 0 : O_NONBLOCK);
  const int fd = board_open(device, flags);
  if (fd < 0) {
    std::fputs("Unable to \"open\" serial device", stdout);
    return -1;
  }
  // Stored before anything else can fail, because the failure paths close the device through
  // socket->fd.
  socket->fd = fd;

  termios settings;
  if (tcgetattr(fd, &settings) != 0) {
    return configuration_failure(socket);
  }
  if (!save_settings(fd, settings)) {
    // A full table sets no errno of its own, so one is supplied for the message.
    errno = EMFILE;
    return configuration_failure(socket);
  }
  if (config->sync == 1) {
    if (!apply_raw(fd, &settings, config->sync_speed)) {
      return configuration_failure(socket);
    }
    if (!sync_mutexes_ready()) {
      close_device(socket);
      return -1;
    }
    bool synced = true;
    // The client sends and the server waits; with any other role the exchange is skipped and
    // counts as done.
    if (socket->role == kVpComClient) {
      synced = synchronise(&g_write_sync, config, [fd] { return send_sync_word(fd); });
    } else if (socket->role == kVpComServer) {
      synced = synchronise(&g_read_sync, config, [fd] { return wait_sync_word(fd); });
    }
    if (!synced) {
      close_device(socket);
      return -1;
    }
  }
  // The traffic speed is set only after the exchange, since both ends must share sync_speed until
  // the word has passed.
  if (!apply_raw(fd, &settings, config->speed)) {
    return configuration_failure(socket);
  }
  if (read_out != nullptr) {
    *read_out = vp_com_serial_read;
  }
  if (write_out != nullptr) {
    *write_out = vp_com_serial_write;
  }
  return kVpComOk;
}

int vp_com_serial_close(vp_com_socket_t* socket) {
  if (socket == nullptr) {
    return kVpComParamError;
  }
  termios saved;
  // Reported when no settings were saved for this descriptor; otherwise errno from the restore
  // replaces it.
  int error = EBADF;
  bool restored = false;
  if (take_settings(socket->fd, &saved)) {
    restored = tcsetattr(socket->fd, TCSANOW, &saved) == 0;
    error = errno;
  }
  // The device is closed even if restoring failed, so a result of -1 does not call for a second
  // close.
  board_close(socket->fd);
  socket->fd = -1;
  if (!restored) {
    std::printf("Serial device configuration failure (%s)", std::strerror(error));
    return -1;
  }
  return kVpComOk;
}

int vp_com_serial_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length) {
  if (socket == nullptr || buffer == nullptr || length == nullptr || *length < 0) {
    return kVpComParamError;
  }
  const ssize_t n = board_read(socket->fd, buffer, static_cast<size_t>(*length));
  if (n < 0) {
    // Nothing to read on a non-blocking device is a success with length 0, the same answer as end
    // of file. Other errors, an interrupted read included, set the length to -1.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *length = 0;
      return kVpComOk;
    }
    *length = -1;
    return -1;
  }
  *length = static_cast<int32_t>(n);
  return kVpComOk;
}

// A device that cannot take bytes now is asked again at once, for the same
// remaining bytes.
int vp_com_serial_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length) {
  if (socket == nullptr || buffer == nullptr || length == nullptr || *length < 0) {
    return kVpComParamError;
  }
  const size_t total = static_cast<size_t>(*length);
  size_t done = 0;
  while (done < total) {
    // If 4 of 10 bytes are taken, the next call offers the 6 from buffer + 4. Success means all
    // were written, so *length is left unchanged; on an error it does not tell how many went out.
    const ssize_t n = board_write(socket->fd, buffer + done, total - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return kVpComOk;
}
