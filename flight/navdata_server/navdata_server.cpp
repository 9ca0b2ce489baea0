#include "flight/navdata_server/navdata_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <atomic>

#include "flight/acquisition/acquisition.h"
#include "flight/main/bringup/cutout.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/flash/flash_files.h"
#include "platform/log/syslog.h"
#include "platform/os/os_memory.h"
#include "platform/os/sup_mutex.h"
#include "platform/os/sup_sync.h"
#include "platform/os/sup_thread.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// The client as the server's callbacks leave it. The sender checks it and
// writes under the same lock, so that a packet goes to the client kept at the
// moment of the write, or to nobody: a disconnect can never slip in between
// and leave it calling a cleared write function or a freed slot.
struct navdata_client_t {
  int32_t connected;
  vp_com_socket_t* socket;  // the server's client slot
  vp_com_write_t write;
  packed_time_t last_send;
};

sup_mutex_t g_client_lock = {PTHREAD_MUTEX_INITIALIZER};
navdata_client_t g_client{};  // under g_client_lock

class client_lock_t {
 public:
  client_lock_t() { sup_mutex_lock(&g_client_lock); }
  ~client_lock_t() { sup_mutex_unlock(&g_client_lock); }
  client_lock_t(const client_lock_t&) = delete;
  client_lock_t& operator=(const client_lock_t&) = delete;
};

int32_t no_loop_hook() {
  return 0;
}
std::atomic<int32_t (*)()> g_loop_hook{no_loop_hook};

// The demo cadence: the counter starts at 1, a packet goes out when it
// reaches 1 + kNavdataDemoDivider, and it starts again from 1.
constexpr uint32_t kDemoCounterStart = 1;

// A dotted IPv4 text ("255.255.255.255" and its NUL).
struct dotted_t {
  char text[INET_ADDRSTRLEN];
};
dotted_t dotted(uint32_t address) {
  dotted_t out{};
  in_addr in{};
  in.s_addr = address;
  if (inet_ntop(AF_INET, &in, out.text, sizeof out.text) == nullptr) {
    out.text[0] = '\0';
  }
  return out;
}

// The listener's descriptor is shared by its UDP client slot: non-blocking,
// a full send buffer gives a write of 0 bytes (dropped) instead of holding
// the thread.
void make_non_blocking(int32_t fd) {
  if (fd <= 0) {
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

packed_time_t last_send_time() {
  client_lock_t lock;
  return g_client.last_send;
}

}  // namespace

void navdata_server_config(vp_com_socket_t* socket) {
  vp_com_socket_server_config(socket, kVpComUdp, kNavdataPort, kNavdataBacklog,
                              navdata_server_select, navdata_server_receive);
}

int navdata_server_select(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
                          vp_com_write_t write) {
  if (event == kVpComEventConnect) {
    {
      client_lock_t lock;
      g_client.socket = client;
      g_client.write = write;
      g_client.connected = 1;
      g_client.last_send = packed_time_now();
      if (listener != nullptr) {
        listener->closed = 1;
      }
      if (client != nullptr) {
        make_non_blocking(client->fd);
      }
    }
    syslog_printf(kLogAll, "Incoming connection on navdata port (%d)\n", kNavdataPort);
  } else if (event == kVpComEventDisconnect) {
    {
      client_lock_t lock;
      g_client.write = nullptr;
      if (listener != nullptr) {
        listener->closed = 0;
      }
      g_client.connected = 0;
      g_client.socket = nullptr;
    }
    syslog_printf(kLogAll, "Disconnection from navdata port (%d)\n", kNavdataPort);
  } else {
    syslog_printf(kLogAll, "navdata_server_select bad state (%d)\n", event);
  }
  return 0;
}

int navdata_server_receive(vp_com_socket_t* client, const uint8_t* /*data*/, int32_t* /*length*/,
                           uint32_t sender) {
  bool was_open = false;
  uint32_t previous = 0;
  {
    client_lock_t lock;
    was_open = g_client.connected != 0 && g_client.socket != nullptr;
    if (was_open) {
      previous = g_client.socket->peer_address;
    }
    vp_com_socket_t* destination = was_open ? g_client.socket : client;
    if (destination != nullptr) {
      destination->peer_address = sender;
    }
  }
  if (was_open) {
    syslog_printf(kLogAll, "%s connected to navdata (navdata is already open for %s)",
                  dotted(sender).text, dotted(previous).text);
  } else {
    syslog_printf(kLogAll, "%s connected to navdata (navdata is closed)", dotted(sender).text);
  }
  return 0;
}

int navdata_send() {
  {
    client_lock_t lock;
    if (g_client.connected == 0) {
      return 0;
    }
  }
  const int32_t gap = packed_time_diff_us(packed_time_now(), last_send_time());
  if (gap > kNavdataSendGapUs) {
    syslog_printf(kLogAll, "Navdata Watchdog (delta = %d us)", gap);
  }
  navdata_set_sequence(kelvane_state_test(STATE_COM_WATCHDOG) != 0 ? 1
                                                                   : navdata_get_sequence() + 1);
  const int32_t size = navdata_build_packet(kNavdataModeState);
  navdata_set_vision_word(0);

  client_lock_t lock;
  if (g_client.connected == 0 || g_client.write == nullptr || g_client.socket == nullptr) {
    return 0;
  }
  // One datagram per packet: a second write for the rest would reach the
  // client as a packet of its own, which it takes for a corrupt one. What
  // the socket does not take whole is dropped.
  int32_t length = size;
  const int result = g_client.write(g_client.socket, navdata_packet(), &length);
  g_client.last_send = packed_time_now();
  return result;
}

void navdata_thread_set_loop_hook(int32_t (*hook)()) {
  g_loop_hook.store(hook != nullptr ? hook : no_loop_hook);
}

void navdata_thread_body(void* /*arg*/) {
  std::atomic_ref(kelvane_state_record.navdata_thread)
      .store(sup_thread_current(), std::memory_order_release);
  const int init = navdata_init();
  // The black box starts empty at each run; the flight program writes
  // nothing into it.
  flashmgr_open_blackbox();
  kelvane_state_set(STATE_NAVDATA_ON, 1);

  uint32_t demo_counter = kDemoCounterStart;
  while (kelvane_state_test(STATE_NAVDATA_ON) != 0 && init == 0) {
    g_loop_hook.load()();
    sup_flag_wait(&navdata_tick_flags, kNavdataTickBit, kSupFlagClear);
    if (config_get_navdata_demo() != 0) {
      if (++demo_counter < kDemoCounterStart + kNavdataDemoDivider) {
        continue;
      }
      demo_counter = kDemoCounterStart;
    }
    motors_cutout_check();
    navdata_send();
    navdata_set_vision_word(0);
  }

  navdata_send();
  navdata_shutdown();
  syslog_printf(kLogAll, "Thread Navdata End\n");
}
