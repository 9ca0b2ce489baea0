/*
 * Runs the server thread: it brings the link up, opens the listening sockets, then loops on
 * select, taking clients into a fixed table and passing received bytes to their data callbacks
 * until server->running is no longer 1. Callbacks run on this thread and share one receive buffer,
 * so a slow one delays every client. Other threads learn that the link is up through a flag, mutex
 * and condition created on first use. vp_com_server_ready_init clears that flag, so it belongs
 * before the thread's start.
 */
#include "platform/com/vp_com_server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "platform/os/sup_mutex.h"

namespace {

constexpr uint64_t kReadyRoundingMs = 10;
constexpr int32_t kUsPerSecond = 1000000;
// A select that fails for another reason than a signal is tried again after
// this pause, so that a lasting fault does not spin the thread.
constexpr uint64_t kSelectRetryPauseMs = 10;

// One server per process: its reads land here, and the callbacks copy what
// they keep before they return.
uint8_t g_receive_buffer[kVpComServerBufferSize];

pthread_once_t g_ready_once = PTHREAD_ONCE_INIT;
bool g_ready_created = false;
sup_mutex_t g_ready_mutex;
sup_cond_t g_ready_cond;
bool g_server_running = false;  // under g_ready_mutex

void create_ready() {
  g_ready_created =
      sup_mutex_init(&g_ready_mutex, 0) == 0 && sup_cond_init(&g_ready_cond, &g_ready_mutex) == 0;
}

// Whichever thread asks first creates the mutex and condition. If that fails, the answer remains
// false and the ready functions give up instead of touching them.
bool ready_created() {
  pthread_once(&g_ready_once, create_ready);
  return g_ready_created;
}

void announce_ready() {
  if (!ready_created()) {
    return;
  }
  sup_mutex_lock(&g_ready_mutex);
  g_server_running = true;
  sup_cond_broadcast(&g_ready_cond);
  sup_mutex_unlock(&g_ready_mutex);
}

// FD_SET on a descriptor of FD_SETSIZE or more would write outside the set. Zero is excluded
// because it marks a free client slot.
bool in_set_range(int32_t fd) {
  return fd > 0 && fd < FD_SETSIZE;
}

vp_com_write_t write_function(const vp_com_socket_t& socket) {
  return socket.type == kVpComTcp ? vp_com_tcp_write : vp_com_udp_write;
}

class server_loop_t {
 public:
  explicit server_loop_t(vp_com_server_t* server) : server_(server) {}

  void run() {
    // Another thread stops the server by changing this word, hence the atomic access. It is read
    // only between turns, so a select without a time limit must first wake up before the stop is
    // seen.
    std::atomic_ref<int32_t> running(server_->running);
    running.store(1);
    while (running.load() == 1) {
      step();
    }
    close_all();
  }

 private:
  void step() {
    timeval wait{};
    timeval* limit = nullptr;
    // Without an armed, non-zero timeout the limit stays null and select waits indefinitely. The
    // value is rebuilt each turn because select may overwrite it.
    if (server_->timeout_armed != 0 && (server_->timeout_s != 0 || server_->timeout_us != 0)) {
      wait = normalised(server_->timeout_s, server_->timeout_us);
      limit = &wait;
    }
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    // With every slot taken a pending client waits in its queue; leaving the
    // listeners out keeps it from waking the loop over and over.
    if (free_slot() < kVpComServerMaxClients) {
      for (int32_t i = 0; i < server_->socket_count; ++i) {
        add(server_->sockets[i], &readable, &highest);
      }
    }
    for (int32_t i = 0; i < count_; ++i) {
      add(clients_[static_cast<size_t>(i)], &readable, &highest);
    }
    // With no usable descriptor, highest is -1 and select watches nothing, merely waiting out the
    // limit.
    int ready = ::select(highest + 1, &readable, nullptr, nullptr, limit);
    if (ready < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        sup_thread_delay(kSelectRetryPauseMs);
      }
      // After a failure the contents of the set are undefined, so no socket is examined this turn.
      return;
    }
    if (ready == 0) {
      time_out();
      return;
    }
    // ready counts the descriptors still to be served, which lets both loops stop once it reaches
    // 0.
    for (int32_t i = 0; i < server_->socket_count && ready > 0; ++i) {
      vp_com_socket_t& listener = server_->sockets[i];
      if (listener.closed == 0 && in_set_range(listener.fd) && FD_ISSET(listener.fd, &readable)) {
        --ready;
        accept_client(listener);
      }
    }
    for (int32_t i = 0; i < count_ && ready > 0; ++i) {
      vp_com_socket_t& client = clients_[static_cast<size_t>(i)];
      if (client.closed == 0 && in_set_range(client.fd) && FD_ISSET(client.fd, &readable)) {
        --ready;
        read_client(client);
      }
    }
  }

  static timeval normalised(int32_t seconds, int32_t microseconds) {
    if (seconds < 0) {
      seconds = 0;
    }
    if (microseconds < 0) {
      microseconds = 0;
    }
    timeval out{};
    // Whole seconds are carried over so that tv_usec stays below a million: 2 s and 1500000 us
    // become 3 s and 500000 us.
    out.tv_sec = seconds + microseconds / kUsPerSecond;
    out.tv_usec = microseconds % kUsPerSecond;
    return out;
  }

  static void add(const vp_com_socket_t& socket, fd_set* set, int* highest) {
    if (socket.closed == 0 && in_set_range(socket.fd)) {
      FD_SET(socket.fd, set);
      if (socket.fd > *highest) {
        *highest = socket.fd;
      }
    }
  }

  // Finds the first slot with descriptor 0, or count_ if none: descriptors 7, 0, 9 give 1, while
  // 7, 8, 9 give 3, the next place to append. A full table gives kVpComServerMaxClients.
  int32_t free_slot() const {
    if (count_ == 0 || clients_[0].fd == 0) {
      return 0;
    }
    for (int32_t i = 1; i < count_; ++i) {
      if (clients_[static_cast<size_t>(i)].fd == 0) {
        return i;
      }
    }
    return count_;
  }

  static void free_client(vp_com_socket_t* client) {
    *client = vp_com_socket_t{};
    // The zeroed descriptor makes the slot reusable and the closed mark keeps the loops off it.
    // count_ is not lowered, so other clients keep their positions.
    client->closed = 1;
  }

  void accept_client(vp_com_socket_t& listener) {
    const int32_t index = free_slot();
    if (index >= kVpComServerMaxClients) {
      return;
    }
    vp_com_socket_t& client = clients_[static_cast<size_t>(index)];
    // The client starts as a copy of the listener and so inherits its type and callbacks. During
    // the connect callback its descriptor is still the listener's; a TCP client gets its own only
    // after the application has agreed.
    client = listener;
    const int result = listener.event_callback != nullptr
                           ? listener.event_callback(&listener, &client, kVpComEventConnect,
                                                     write_function(listener))
                           : kVpComOk;
    if (!vp_com_succeeded(result)) {
      free_client(&client);
      drop_pending(listener);
      return;
    }
    if (listener.type == kVpComTcp) {
      const int fd = vp_com_socket_accept_pending(listener.fd);
      if (fd < 0) {
        // The application took the connect: it hears of the loss too.
        notify_disconnect(listener, client);
        free_client(&client);
        return;
      }
      client.fd = fd;
    }
    // Points into the server's socket array, which must therefore stay in place while the loop
    // runs; the disconnect callback is found through it.
    client.parent = &listener;
    // Only an appended client extends the table; one placed in a freed slot is already within
    // count_.
    if (index == count_) {
      ++count_;
    }
  }

  // A refused client must not stay pending, or it would be offered again at
  // every turn of the loop.
  static void drop_pending(const vp_com_socket_t& listener) {
    if (listener.type == kVpComTcp) {
      const int fd = vp_com_socket_accept_pending(listener.fd);
      if (fd >= 0) {
        ::close(fd);
      }
    } else {
      ::recv(listener.fd, g_receive_buffer, sizeof g_receive_buffer, MSG_DONTWAIT);
    }
  }

  static void notify_disconnect(vp_com_socket_t& listener, vp_com_socket_t& client) {
    if (listener.event_callback != nullptr) {
      listener.event_callback(&listener, &client, kVpComEventDisconnect, vp_com_tcp_write);
    }
  }

  static void disconnect_client(vp_com_socket_t& client) {
    if (client.parent != nullptr) {
      notify_disconnect(*client.parent, client);
    }
    // A UDP client shares the listener's descriptor, so closing it here would also silence the
    // listener.
    if (client.type == kVpComTcp && client.fd > 0) {
      ::close(client.fd);
    }
  }

  // Datagrams beyond the buffer's size are cut to it.
  void read_client(vp_com_socket_t& client) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // MSG_DONTWAIT keeps the thread from blocking if the data reported by select is no longer
    // there.
    const ssize_t n = ::recvfrom(client.fd, g_receive_buffer, sizeof g_receive_buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n > 0) {
      if (client.type == kVpComTcp) {
        // A stream read names no sender: the sender is the connected peer.
        from_size = sizeof from;
        ::getpeername(client.fd, reinterpret_cast<sockaddr*>(&from), &from_size);
      }
      // The callback receives the address of a local copy, so changing the length has no effect on
      // the loop. The sender's address is passed in network byte order.
      int32_t length = static_cast<int32_t>(n);
      if (client.data_callback != nullptr) {
        client.data_callback(&client, g_receive_buffer, &length, from.sin_addr.s_addr);
      }
      return;
    }
    // Zero bytes, which on TCP means that the peer has closed, skips this test and goes on to the
    // disconnect.
    if (n < 0) {
      // A UDP error (a port unreachable answer to an earlier send) is
      // consumed by the read; a TCP error ends the connection.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || client.type != kVpComTcp) {
        return;
      }
    }
    // The callback must see the client's fields, so it is notified before the slot is wiped.
    disconnect_client(client);
    free_client(&client);
  }

  // A quiet period drops the whole client table, not just idle entries, while the listeners stay
  // open. Disarming makes the next select wait without limit until timeout_armed is set again.
  void time_out() {
    for (int32_t i = 0; i < count_; ++i) {
      vp_com_socket_t& client = clients_[static_cast<size_t>(i)];
      if (client.closed == 0 && client.fd > 0) {
        disconnect_client(client);
      }
    }
    clients_.fill(vp_com_socket_t{});
    count_ = 0;
    server_->timeout_armed = 0;
  }

  // Unlike a timeout, stopping sends no disconnect callbacks. UDP clients need no close of their
  // own, as their descriptor belongs to a listener.
  void close_all() {
    for (int32_t i = 0; i < server_->socket_count; ++i) {
      vp_com_socket_close(&server_->sockets[i]);
    }
    for (int32_t i = 0; i < count_; ++i) {
      vp_com_socket_t& client = clients_[static_cast<size_t>(i)];
      if (client.type == kVpComTcp && client.closed == 0 && client.fd > 0) {
        ::close(client.fd);
      }
    }
  }

  vp_com_server_t* server_;
  std::array<vp_com_socket_t, kVpComServerMaxClients> clients_{};
  // Slots in use or used before, freed ones included; entries from count_ on are not visited.
  int32_t count_ = 0;
};

}  // namespace

void vp_com_server_thread(void* arg) {
  auto* server = static_cast<vp_com_server_t*>(arg);
  if (server == nullptr) {
    return;
  }
  vp_com_t* link = server->link;
  // The first failing step skips those after it. The two calls below cope with steps not reached:
  // disconnect returns an error without a connection, and shutdown returns early when the link was
  // never initialised.
  if (!vp_com_succeeded(vp_com_init(link)) ||
      !vp_com_succeeded(vp_com_local_config(link, server->local_config)) ||
      !vp_com_succeeded(vp_com_connect(link, server->connection, 1))) {
    vp_com_disconnect(link);
    vp_com_shutdown(link);
    return;
  }
  // Announces that the link is up, not that the listeners are open: those are opened just after.
  announce_ready();

  for (int32_t i = 0; i < server->socket_count; ++i) {
    vp_com_socket_t& listener = server->sockets[i];
    if (!vp_com_succeeded(vp_com_socket_open(&listener, nullptr, nullptr))) {
      // A listener that cannot open is marked closed so that the loop passes over it, while the
      // others still serve.
      listener.closed = 1;
    } else {
      ::listen(listener.fd, listener.backlog);
    }
  }

  server_loop_t loop(server);
  loop.run();

  vp_com_disconnect(link);
  vp_com_shutdown(link);
}

int vp_com_server_ready_init() {
  if (!ready_created()) {
    return -1;
  }
  sup_mutex_lock(&g_ready_mutex);
  g_server_running = false;
  sup_mutex_unlock(&g_ready_mutex);
  return 0;
}

int vp_com_wait_server_ready(uint32_t timeout_ms) {
  if (!ready_created()) {
    return -1;
  }
  // The timeout is rounded down to a multiple of 10 ms: 95 becomes 90, and anything under 10 gives
  // a deadline of now.
  const uint64_t deadline = sup_time_current() + timeout_ms / kReadyRoundingMs * kReadyRoundingMs;
  sup_mutex_lock(&g_ready_mutex);
  // The flag is tested again after each wake-up, since a condition can wake without an
  // announcement.
  while (!g_server_running) {
    if (sup_cond_timedwait(&g_ready_cond, deadline) != 0) {
      break;
    }
  }
  // The flag decides rather than the wait's result, so an announcement that arrives together with
  // the timeout still counts.
  const int result = g_server_running ? 0 : -1;
  sup_mutex_unlock(&g_ready_mutex);
  return result;
}

// Has no time limit: unless the wait itself fails, it returns only after the link has been
// announced as up.
int vp_com_wait_server_ready_untimed() {
  if (!ready_created()) {
    return -1;
  }
  sup_mutex_lock(&g_ready_mutex);
  while (!g_server_running) {
    if (sup_cond_wait(&g_ready_cond) != 0) {
      break;
    }
  }
  const int result = g_server_running ? 0 : -1;
  sup_mutex_unlock(&g_ready_mutex);
  return result;
}
