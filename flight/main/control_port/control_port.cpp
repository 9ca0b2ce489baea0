/*
 * Moves the control port's bulk data and decides whether the stored update package gets installed.
 * A transfer is armed with a mode and a size, the receive callback then counts and stores bytes
 * until that size is reached, and a disconnect, a cancel or a failed write ends it early. The two
 * socket callbacks take the mutex themselves, while the helpers for arming, files, input and
 * sending expect the caller to hold it. The package check runs without the mutex and reports
 * through state bits and its result.
 */
#include "flight/main/control_port/control_port.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <cstring>
#include <limits>

#include "board/board.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "platform/flash/flash_files.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"
#include "platform/update/boot_volume.h"
#include "platform/update/upk.h"
#include "programs/kelvane/app_hooks.h"
#include "programs/kelvane/config/config_table.h"

control_port_state_t control_port_state;

namespace {

control_port_state_t& state() {
  return control_port_state;
}

void log_junk(uint32_t count) {
  syslog_printf(kLogAll, "Control socket received %d bytes of junk data\n",
                static_cast<int>(count));
}

// Stops at the maximum instead of wrapping: 4294967290 + 10 stays at 4294967295. A wrapped count
// would fall below the announced size and make room for bytes again.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// Builds the value byte by byte, so neither alignment nor the processor's byte order matters: 01
// 02 00 00 gives 513.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct version_t {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
  // The defaulted comparison goes through the members in declaration order, so major, minor,
  // revision must stay in this order. 1.10.0 is newer than 1.9.9, as numbers are compared and not
  // text.
  auto operator<=>(const version_t&) const = default;
};

// The running program's version is its configured version text
// ("major.minor.revision").
bool running_version(version_t* out) {
  char text[kConfigStringSize];
  memcpy(text, config_record.num_version_soft, sizeof(text));
  text[sizeof(text) - 1] = 0;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned revision = 0;
  // All three numbers are required: "1.2" converts only two and is refused, which leaves a package
  // unable to count as newer.
  if (sscanf(text, "%u.%u.%u", &major, &minor, &revision) != 3) {
    return false;
  }
  *out = {major, minor, revision};
  return true;
}

enum class package_check_t { kMissing, kDamaged, kNotNewer, kNewer };

// A package is whole when it lists at least one section, its sections reach
// the end of the file and every section's sum is right.
package_check_t check_package() {
  // The bit is cleared first, so a missing or damaged package cannot leave an earlier check's
  // result standing.
  kelvane_state_set(STATE_UPDATE_VALID, 0);
  const int slot = upk_open_file(kControlUpdatePackage);
  if (slot < 0) {
    return package_check_t::kMissing;
  }
  package_check_t result = package_check_t::kDamaged;
  uint64_t end = 0;
  uint64_t length = 0;
  const int count = upk_get_list_end(slot, &end, &length);
  if (count >= 1 && end >= length && upk_verify_all(slot) == 0) {
    kelvane_state_set(STATE_UPDATE_VALID, 1);
    // From here the package is whole. An unreadable header or version text keeps this result, so
    // the package counts as valid but is not installed.
    result = package_check_t::kNotNewer;
    uint8_t header[kUpkHeaderSize];
    version_t running{};
    if (upk_get_header(slot, header, sizeof(header)) == static_cast<int>(sizeof(header)) &&
        running_version(&running)) {
      const version_t package{get_le32(header + kUpkVersionMajorOffset),
                              get_le32(header + kUpkVersionMinorOffset),
                              get_le32(header + kUpkVersionRevisionOffset)};
      if (package > running) {
        result = package_check_t::kNewer;
      }
    }
  }
  upk_close(slot);
  return result;
}

// A file that cannot take the bytes ends the transfer without totality.
void write_failed() {
  syslog_printf(kLogAll, "Control socket could not write %s\n", state().file_path);
  control_port_end_transfer();
}

struct send_context_t {
  vp_com_socket_t* client;
  vp_com_write_t write;
  bool failed;
};

// Sends the whole piece; a client that takes nothing for the time-out, or a
// send error, fails the rest of the print.
int send_all(void* context, const void* data, int32_t* length) {
  auto* send = static_cast<send_context_t*>(context);
  // A failure sticks: later pieces of the same print return at once instead of each waiting for
  // the time-out again.
  if (send->failed || length == nullptr || *length < 0) {
    send->failed = true;
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t left = *length;
  while (left > 0) {
    pollfd ready{send->client->fd, POLLOUT, 0};
    // The poll also returns 1 for an error or a hang-up, hence the separate look at POLLOUT.
    if (board_poll(&ready, 1, kControlSendTimeoutMs) != 1 || (ready.revents & POLLOUT) == 0) {
      send->failed = true;
      return -1;
    }
    int32_t moved = left;
    // The socket may take part of a piece: of 1000 bytes it takes 600, then the loop polls again
    // for the remaining 400. A count of zero or above what was offered is a failure, which keeps
    // the loop finite and the pointer in range.
    if (!vp_com_succeeded(send->write(send->client, bytes, &moved)) || moved <= 0 || moved > left) {
      send->failed = true;
      return -1;
    }
    bytes += moved;
    left -= moved;
  }
  return 0;
}

}  // namespace

void control_port_config(vp_com_socket_t* socket) {
  vp_com_socket_server_config(socket, kVpComTcp, kControlPortNumber, kControlPortBacklog,
                              control_port_event, control_port_receive);
}

int control_port_event(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
                       vp_com_write_t write) {
  control_port_lock_t lock;
  control_port_state_t& s = state();
  if (event == kVpComEventConnect) {
    syslog_printf(kLogAll, "Incoming connection on control port (%d)\n", kControlPortNumber);
    s.since_last_line = 0;
    s.connection = client;
    s.write = write;
    s.connected = 1;
    // Only the counts restart on a connect; a mode and size armed beforehand stay in force for the
    // new client.
    s.received = 0;
    if (listener != nullptr) {
      listener->closed = 1;
    }
  } else if (event == kVpComEventDisconnect) {
    syslog_printf(kLogAll, "Disconnection from control port (%d)\n", kControlPortNumber);
    if (listener != nullptr) {
      listener->closed = 0;
    }
    s.connected = 0;
    s.connection = nullptr;
    s.write = nullptr;
    // A partial file is kept, closed and on the flash.
    control_port_end_transfer();
    s.received = 0;
    s.since_last_line = 0;
  }
  return 0;
}

int control_port_receive(vp_com_socket_t* /*client*/, const uint8_t* buffer, int32_t* length,
                         uint32_t /*sender*/) {
  kelvane_reset_com_watchdog();
  if (buffer == nullptr || length == nullptr || *length <= 0) {
    return 0;
  }
  const auto count = static_cast<uint32_t>(*length);
  control_port_lock_t lock;
  control_port_state_t& s = state();
  // The count before this piece gives the room left, as received already includes the piece below.
  // With 1000 announced, 900 received and 300 arriving, 100 bytes are written and 200 are logged
  // as junk.
  const uint32_t before = s.received;
  s.received = saturating_add(s.received, count);
  s.since_last_line = saturating_add(s.since_last_line, count);
  if (s.mode != kControlModeInstallUpdate && s.mode != kControlModeUploadFirmware) {
    log_junk(count);
    return 0;
  }

  // Never past the announced size.
  const uint32_t room = before < s.announced ? s.announced - before : 0;
  const uint32_t wanted = std::min(count, room);
  // In install mode no file is open, so the bytes are counted towards the announced size but not
  // stored.
  if (s.file != nullptr && wanted > 0 && fwrite(buffer, 1, wanted, s.file) != wanted) {
    write_failed();
    return 0;
  }
  if (count > wanted) {
    log_junk(count - wanted);
  }

  const bool whole = s.received >= s.announced;
  if (s.since_last_line >= kControlProgressBytes || whole) {
    syslog_printf(kLogAll, "Control socket received %d bytes (+%d)\n", static_cast<int>(s.received),
                  static_cast<int>(s.since_last_line));
    s.since_last_line = 0;
  }
  if (!whole) {
    return 0;
  }
  // Small writes may still sit in the stdio buffer; flushing here brings out a write error before
  // totality is logged.
  if (s.file != nullptr && fflush(s.file) != 0) {
    write_failed();
    return 0;
  }
  syslog_printf(kLogAll, "Control socket received totality (%d bytes)\n",
                static_cast<int>(s.announced));
  kelvane_state_set(STATE_CONFIG_BUSY, 0);
  os_delay_ms(kControlSettleMs);
  if (s.file != nullptr) {
    const bool closed = fclose(s.file) == 0;
    // The stream is gone after fclose even when it fails, so the pointer is dropped in both cases
    // and nothing can close it twice.
    s.file = nullptr;
    if (!closed) {
      syslog_printf(kLogAll, "Control socket could not write %s\n", s.file_path);
    } else {
      syslog_printf(kLogAll, "Closed file\n");
      app_hook_error(0);
    }
  }
  s.mode = kControlModeIdle;
  control_port_release_input();
  return 0;
}

void control_port_arm(int32_t mode, uint32_t size) {
  control_port_state_t& s = state();
  s.mode = mode;
  s.announced = size;
  s.received = 0;
  s.since_last_line = 0;
}

void control_port_take_input() {
  ui_set_lock(1);
  state().holds_input = 1;
}

void control_port_release_input() {
  // Releases only what this port took: a call without a transfer holding the input leaves the UI
  // lock alone, so the end of a transfer may be run repeatedly.
  if (state().holds_input != 0) {
    state().holds_input = 0;
    ui_set_lock(0);
  }
}

int control_port_open_file(const char* path) {
  control_port_state_t& s = state();
  control_port_close_file();
  flashmgr_prepare();
  // The pointer is kept for later messages, not the text, so the path must outlive the transfer;
  // the constant paths of the header do.
  s.file_path = path;
  s.file = fopen(board_path(path).c_str(), "wb");
  if (s.file == nullptr) {
    syslog_printf(kLogAll, "Control socket could not create %s\n", path);
    // Undoes the arming and the input lock that the caller set up before opening the file.
    control_port_end_transfer();
    return -1;
  }
  syslog_printf(kLogAll, "Opened %s\n", path);
  return 0;
}

void control_port_close_file() {
  control_port_state_t& s = state();
  if (s.file == nullptr) {
    return;
  }
  fclose(s.file);
  s.file = nullptr;
  // fclose only hands the buffered bytes to the system; the sync pushes them on to the flash.
  sync();
}

// Works from any mode, also when idle: without an open file the close does nothing, and the
// remaining steps just set the idle values again.
void control_port_end_transfer() {
  control_port_close_file();
  state().mode = kControlModeIdle;
  kelvane_state_set(STATE_CONFIG_BUSY, 0);
  control_port_release_input();
}

int control_port_send_config() {
  control_port_state_t& s = state();
  // Client and send function are copied under the caller's mutex. The failed flag is tested
  // besides the print's result, so a lost piece counts whatever the print returns.
  send_context_t send{s.connection, s.write, false};
  if (s.connected == 0 || send.client == nullptr || send.write == nullptr ||
      config_print_all(&send, send_all) != 0 || send.failed) {
    syslog_printf(kLogAll, "Control socket could not send the configuration\n");
    return -1;
  }
  return 0;
}

void control_port_install_update() {
  // Pushes package data still held in the system's caches to the flash before the boot volume may
  // be switched to depend on it.
  sync();
  if (check_package() != package_check_t::kNewer) {
    return;
  }
  if (ubi_switch_boot(1) == 0) {
    kelvane_state_set(STATE_UPDATE_STARTED, 1);
  }
  syslog_printf(kLogAll, "Opened %s\n", kControlUpdatePackage);
}

// The same check as the installation without switching the boot volume; STATE_UPDATE_VALID is
// still updated, and a whole package of equal or older version gives -1.
int update_check_file() {
  return check_package() == package_check_t::kNewer ? 0 : -1;
}
