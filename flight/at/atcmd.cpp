/*
 * Carries AT command datagrams from the command port's server thread to the codec thread, sends
 * the codec's replies and registers the command templates. atcmd_server_receive puts each usable
 * datagram in a one-slot area; atcmd_read, reached through atcmd_ops, sleeps until the slot is
 * filled, then empties it. A connect event resets the sequence number that atcmd_accept_seq
 * compares against, so a new client can count from 1 again. atcmd_register sets the state bit that
 * atcmd_state reports as its last step, once the templates, the replies and the receive area are
 * all in place.
 */
#include "flight/at/atcmd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace {

constexpr char kReplyOk[] = "OK\r";
constexpr char kReplyError[] = "ERROR\r";

// The datagram handed from the "vp_com_server" thread to the codec thread;
// the pending length is the condition's predicate.
struct ReceiveArea {
  sup_mutex_t mutex;
  sup_cond_t cond;
  uint8_t data[kAtcmdReceiveSize];
  int32_t length;  // 0: nothing pending
};

// The mutex comes first because the condition is created on it.
int32_t create_area(ReceiveArea* area) {
  if (os_mutex_init(&area->mutex) != 0) {
    return -1;
  }
  return os_cond_init(&area->cond, &area->mutex) == 0 ? 0 : -1;
}

// Created on first use, so that a datagram can never meet a mutex that does
// not exist yet, whatever the order of start-up.
ReceiveArea* receive_area() {
  static ReceiveArea area;
  // The language runs this initialiser once even if both threads arrive together. A failure is
  // remembered too: each later call then returns null.
  static const int32_t status = create_area(&area);
  return status == 0 ? &area : nullptr;
}

// Releases the mutex on every way out of a scope. Copying is deleted because a copy would unlock a
// second time.
class AreaLock {
 public:
  explicit AreaLock(ReceiveArea* area) : area_(area) { os_mutex_lock(&area_->mutex); }
  AreaLock(const AreaLock&) = delete;
  AreaLock& operator=(const AreaLock&) = delete;
  ~AreaLock() { os_mutex_unlock(&area_->mutex); }

 private:
  ReceiveArea* area_;
};

constinit std::atomic<uint32_t> g_last_seq{0};

// Opened by the codec thread on its first reply, used by that thread only.
constinit int g_reply_socket = -1;

// The client of the command port, kept by the server thread between its
// connect and disconnect events.
constinit vp_com_socket_t* g_client = nullptr;
constinit vp_com_write_t g_client_write = nullptr;

constinit atcmd_message_ids_t g_ids{};

// The descriptor is stored only when every option is set. After a failure it stays -1, and the
// next atcmd_write tries again.
void open_reply_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    return;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  const int on = 1;
  // Non-blocking, so a full send buffer cannot hold up the codec thread. Without SO_BROADCAST the
  // system refuses to send to a broadcast address.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    close(fd);
    return;
  }
  g_reply_socket = fd;
}

}  // namespace

const atcodec_ops_t atcmd_ops{atcmd_init,  atcmd_shutdown, atcmd_state, atcmd_open,
                              atcmd_close, atcmd_write,    atcmd_read};

int32_t atcmd_receive_init() {
  return receive_area() != nullptr ? 0 : -1;
}

int32_t atcmd_shutdown() {
  atcodec_exit(kAtcodecShutdownDone);
  kelvane_state_set(STATE_ATCODEC_ON, 0);
  return kAtcodecShutdownDone;
}

int32_t atcmd_state() {
  return kelvane_state_test(STATE_ATCODEC_ON) != 0 ? kAtcodecStateActive : kAtcodecStateInactive;
}

int32_t atcmd_open() {
  return kAtcodecOpenDone;
}

int32_t atcmd_close() {
  return kAtcodecCloseDone;
}

// Only a missing socket gives the not-done result. A failed sendto is printed and still counts as
// done, so that reply is dropped.
int32_t atcmd_write(const uint8_t* buffer, int32_t* length) {
  if (g_reply_socket < 0) {
    open_reply_socket();
  }
  if (g_reply_socket < 0) {
    return kAtcodecWriteNotDone;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(kAtcmdPort));
  inet_pton(AF_INET, kAtcmdReplyAddress, &to.sin_addr);
  // A null buffer or length, or a length of 0 or less, sends an empty datagram.
  const size_t count =
      buffer != nullptr && length != nullptr && *length > 0 ? static_cast<size_t>(*length) : 0;
  if (sendto(g_reply_socket, buffer, count, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
      0) {
    std::printf("Error sendto %s\n", std::strerror(errno));
  }
  return kAtcodecWriteDone;
}

// On entry the length is the room in the buffer, on return the bytes copied. Blocks until a
// datagram is pending; bad arguments return at once with length 0.
int32_t atcmd_read(uint8_t* buffer, int32_t* length) {
  ReceiveArea* area = receive_area();
  if (area == nullptr || buffer == nullptr || length == nullptr) {
    if (length != nullptr) {
      *length = 0;
    }
    return kAtcodecReadDone;
  }
  AreaLock lock(area);
  // A condition wait can return without a signal, so the length is tested again after each wake.
  while (area->length == 0) {
    os_cond_wait(&area->cond);
  }
  const int32_t count = std::clamp(*length, 0, area->length);
  std::memcpy(buffer, area->data, static_cast<size_t>(count));
  *length = count;
  // The whole datagram counts as consumed: with 300 bytes pending and room for 200, the last 100
  // are discarded.
  area->length = 0;
  return kAtcodecReadDone;
}

void atcmd_server_config(vp_com_socket_t* socket) {
  vp_com_socket_server_config(socket, kVpComUdp, kAtcmdPort, kAtcmdBacklog, atcmd_server_event,
                              atcmd_server_receive);
}

int atcmd_server_event(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
                       vp_com_write_t write) {
  const int32_t port = listener != nullptr ? listener->port : kAtcmdPort;
  if (event == kVpComEventConnect) {
    syslog_printf(kLogAll, "Incoming connection on atcmd port (%d)\n", port);
    // Two seconds of silence on every port then count as a lost client.
    kelvane_state_record.com_server.timeout_armed = 1;
    if (listener != nullptr) {
      listener->closed = 1;
    }
    g_client = client;
    g_client_write = write;
    atcmd_set_last_seq(0);
  } else if (event == kVpComEventDisconnect) {
    syslog_printf(kLogAll, "Disconnection from atcmd port (%d)\n", port);
    g_client = nullptr;
    g_client_write = nullptr;
    if (listener != nullptr) {
      listener->closed = 0;
    }
  }
  return 0;
}

int atcmd_server_receive(vp_com_socket_t* /*client*/, const uint8_t* data, int32_t* length,
                         uint32_t /*sender*/) {
  // Comes before the checks, so even an empty datagram shows that the client is alive.
  kelvane_reset_com_watchdog();
  ReceiveArea* area = receive_area();
  if (area == nullptr || data == nullptr || length == nullptr || *length <= 0) {
    return 0;
  }
  const int32_t count = std::min(*length, kAtcmdReceiveSize);
  AreaLock lock(area);
  std::memcpy(area->data, data, static_cast<size_t>(count));
  // A datagram still unread is replaced: the slot keeps the newest one, cut to the area's size.
  area->length = count;
  os_cond_signal(&area->cond);
  return 0;
}

// Ids are stored in the order of the caller's table. At the first failure it returns with the ids
// gathered so far, and the state bit is not set here.
int32_t atcmd_register(const atcmd_command_t* commands, size_t count) {
  g_ids = atcmd_message_ids_t{};
  g_ids.ok = kAtcodecNoMessage;
  g_ids.error = kAtcodecNoMessage;
  for (size_t i = 0; i < count; ++i) {
    const char* templ =
        commands != nullptr && commands[i].templ != nullptr ? commands[i].templ : "";
    // An entry past the id table, a null table and an empty template all count as failures instead
    // of being skipped. If the second of three is empty, command_count stays 1.
    const int32_t id =
        i < kAtcmdMaxCommands && templ[0] != '\0'
            ? Add_Hashed(templ, kAtcmdRegistrantWordA, commands[i].handler, kAtcmdRegistrantWordB)
            : kAtcodecNoMessage;
    if (id == kAtcodecNoMessage) {
      syslog_printf(kLogAll, "Error Add_Hashed \"%s\" library\n", templ);
      return kAtcodecInitFailed;
    }
    g_ids.commands[i] = id;
    g_ids.command_count = static_cast<int32_t>(i + 1);
  }
  struct Reply {
    const char* text;
    int32_t* id;
  };
  for (const Reply& reply : {Reply{kReplyOk, &g_ids.ok}, Reply{kReplyError, &g_ids.error}}) {
    *reply.id = Add_Defined(reply.text);
    if (*reply.id == kAtcodecNoMessage) {
      syslog_printf(kLogAll, "Error Add_Defined \"%s\" library\n", reply.text);
      return kAtcodecInitFailed;
    }
  }
  if (atcmd_receive_init() != 0) {
    return kAtcodecInitFailed;
  }
  kelvane_state_set(STATE_ATCODEC_ON, 1);
  return kAtcodecInitReady;
}

const atcmd_message_ids_t* atcmd_message_ids() {
  return &g_ids;
}

void atcmd_set_last_seq(uint32_t value) {
  g_last_seq.store(value, std::memory_order_relaxed);
}

int32_t atcmd_accept_seq(uint32_t seq) {
  // Strictly greater, with gaps allowed: after 7, both 7 and 5 are refused while 8 or 20 passes.
  // Since the reset value is 0, a sequence number of 0 is never accepted.
  if (seq <= g_last_seq.load(std::memory_order_relaxed)) {
    return 0;
  }
  g_last_seq.store(seq, std::memory_order_relaxed);
  return 1;
}

int32_t atcmd_arg(atcodec_buffer_t* args) {
  // The cast keeps the 32-bit pattern, so 0xFFFFFFFF becomes -1.
  return static_cast<int32_t>(atcodec_get_u32(args));
}

int32_t atcmd_arg_string(atcodec_buffer_t* args, char* text, size_t room) {
  if (text == nullptr || room == 0) {
    return -1;
  }
  text[0] = '\0';
  const uint32_t length = atcodec_get_u32(args);
  // The room includes the closing NUL: a room of 8 takes at most 7 characters. A longer text is
  // refused whole, leaving an empty string.
  if (length >= room) {
    return -1;
  }
  // A NUL inside the text would leave the rest of it unread.
  if (atcodec_get_string(args, text, length + 1) != static_cast<int32_t>(length)) {
    text[0] = '\0';
    return -1;
  }
  return 0;
}
