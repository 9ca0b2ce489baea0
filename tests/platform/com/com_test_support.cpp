/*
 * Gives the communication tests loopback sockets and a recording application for the server to
 * call. A test points g_app at an app_t, fills in its listener table and, where a policy arms the
 * time-out, its server, and does so before a callback can run. on_event and on_data then apply the
 * listener's policy and append an event under the app's mutex, and the test waits on the condition
 * variable or reads copies of the events.
 */
#include "tests/platform/com/com_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/com_config.h"

namespace {
char g_network_name[64] = "quadrel_lumo";
}

// Hands out the buffer itself, so a later set_network_name also shows through a pointer obtained
// earlier.
char* config_get_ssid_single_player() {
  return g_network_name;
}

namespace com_test {

void set_network_name(const char* name) {
  // Clearing first leaves no tail of a longer old name behind the new one. A name over 63
  // characters is cut so that the zero byte still fits.
  std::memset(g_network_name, 0, sizeof g_network_name);
  std::snprintf(g_network_name, sizeof g_network_name, "%s", name);
}

uint32_t loopback() {
  return htonl(INADDR_LOOPBACK);
}

namespace {
// Port 0 asks bind to let the system choose a port.
sockaddr_in loopback_at(int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = loopback();
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}
}  // namespace

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// The system picks the port and local_port reads it back. Closing the socket gives the port up
// again, so the caller should bind it soon.
int32_t free_port(int kind) {
  const int fd = socket(AF_INET, kind, 0);
  const sockaddr_in any = loopback_at(0);
  bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  const int port = local_port(fd);
  close(fd);
  return port;
}

int udp_client() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in any = loopback_at(0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_datagram(int fd, int32_t port, const std::string& data) {
  const sockaddr_in to = loopback_at(port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(data.size());
}

int tcp_connect(int32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback_at(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// poll also reports errors and hang-ups that were not asked for, so true can mean that the peer
// has closed and the next recv returns 0 or -1.
bool readable(int fd, int timeout_ms) {
  pollfd one{fd, POLLIN, 0};
  return poll(&one, 1, timeout_ms) > 0;
}

// Makes a single recv of at most 4096 bytes, so a TCP message may arrive in parts. With an empty
// result, *count is 0 after a time-out or an orderly close and -1 after an error.
std::string receive(int fd, int timeout_ms, int* count) {
  if (!readable(fd, timeout_ms)) {
    if (count != nullptr) {
      *count = 0;
    }
    return "";
  }
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (count != nullptr) {
    *count = static_cast<int>(n);
  }
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

app_t* g_app = nullptr;

namespace {
// Takes no lock itself; its callers hold the app's mutex.
size_t count_of(const std::vector<event_t>& events, kind_t kind) {
  size_t n = 0;
  for (const event_t& e : events) {
    n += e.kind == kind ? 1 : 0;
  }
  return n;
}
}  // namespace

void app_t::record(event_t event) {
  {
    // The inner scope releases the mutex before the notify, so a woken waiter does not block on it
    // at once.
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  changed.notify_all();
}

// The condition is tested before waiting and after each wake-up, so events that came earlier count
// and a spurious wake-up does no harm. False means the time ran out first.
bool app_t::wait_for(kind_t kind, size_t wanted, int timeout_ms) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return count_of(events, kind) >= wanted; });
}

size_t app_t::count(kind_t kind) {
  std::lock_guard lock(mutex);
  return count_of(events, kind);
}

std::vector<event_t> app_t::of(kind_t kind) {
  std::lock_guard lock(mutex);
  std::vector<event_t> out;
  for (const event_t& e : events) {
    if (e.kind == kind) {
      out.push_back(e);
    }
  }
  return out;
}

// Takes no lock here, because of(kind) locks the mutex and std::mutex cannot be locked twice by
// one thread.
std::vector<event_t> app_t::of(kind_t kind, const vp_com_socket_t* listener) {
  std::vector<event_t> out;
  for (const event_t& e : of(kind)) {
    if (e.listener == listener) {
      out.push_back(e);
    }
  }
  return out;
}

int app_t::refusals_of(int index) {
  std::lock_guard lock(mutex);
  return refusals[static_cast<size_t>(index)];
}

int on_event(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
             vp_com_write_t write) {
  // The listener must be an element of the g_app->listeners table; its offset there selects the
  // policy and the refusal counter.
  const auto index = static_cast<size_t>(listener - g_app->listeners);
  const policy_t& policy = g_app->policies[index];
  if (event == kVpComEventConnect) {
    // A refused client only raises the counter. No connect event is recorded, and the busy and
    // arms settings have no effect for it.
    if (policy.refuses) {
      {
        std::lock_guard lock(g_app->mutex);
        ++g_app->refusals[index];
      }
      g_app->changed.notify_all();
      return kVpComError;
    }
    // The flags are set before the event is recorded, so a test woken by the connect event already
    // finds them in place.
    if (policy.busy) {
      listener->closed = 1;
    }
    if (policy.arms) {
      g_app->server->timeout_armed = 1;
    }
  } else if (policy.busy) {
    listener->closed = 0;
  }
  g_app->record({event == kVpComEventConnect ? kind_t::connect : kind_t::disconnect, listener,
                 client, "", 0, write});
  return 0;
}

// The data is copied by length, so zero bytes inside it survive. The parent is recorded as the
// listener, which lets of(kind, listener) find data events as well.
int on_data(vp_com_socket_t* client, const uint8_t* buffer, int32_t* length, uint32_t sender) {
  client->peer_address = sender;
  g_app->record({kind_t::data, client->parent, client,
                 std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(*length)),
                 sender, nullptr});
  return 0;
}

void set_listener(vp_com_socket_t* listener, int32_t type, int32_t port, int32_t backlog) {
  *listener = vp_com_socket_t{};
  listener->role = kVpComServer;
  listener->type = type;
  listener->port = port;
  listener->backlog = backlog;
  listener->event_callback = on_event;
  listener->data_callback = on_data;
}

// Only the exact text "true" counts; an unset variable or "1" gives false.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace com_test
