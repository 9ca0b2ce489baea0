// Helpers of the communication library's tests: loopback sockets, free
// ports, and the configured network name that a program would supply.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/vp_com_server.h"

namespace com_test {

// The text config_get_ssid_single_player hands out (64 bytes, as the
// configuration record's field).
void set_network_name(const char* name);

// A port of the given kind (SOCK_DGRAM, SOCK_STREAM) that is free on
// 127.0.0.1 now.
int32_t free_port(int kind);

uint32_t loopback();  // 127.0.0.1 in network order

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
int udp_client();
int local_port(int fd);
bool send_datagram(int fd, int32_t port, const std::string& data);
// A TCP connection to 127.0.0.1:port, or -1.
int tcp_connect(int32_t port);
// Bytes readable on fd within the time-out, or "" (-1 in *count on failure).
std::string receive(int fd, int timeout_ms, int* count = nullptr);
bool readable(int fd, int timeout_ms);

// An application behind the server's listeners: it records every event and
// answers as its listener's policy says.
enum class kind_t { connect, disconnect, data };

struct event_t {
  kind_t kind;
  const vp_com_socket_t* listener;
  const vp_com_socket_t* client;
  std::string data;
  uint32_t sender;
  vp_com_write_t write;
};

struct policy_t {
  bool busy = false;  // serves one client: marks the listener busy while connected
  bool arms = false;  // arms the server's time-out at each connect, as the AT port does
  bool refuses = false;
};

inline constexpr int kMaxListeners = 8;
// Long enough for a loaded machine or an emulated CPU.
inline constexpr int kPatienceMs = 30000;

struct app_t {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<event_t> events;
  std::array<policy_t, kMaxListeners> policies{};
  std::array<int, kMaxListeners> refusals{};
  const vp_com_socket_t* listeners = nullptr;  // policies are by index in this table
  vp_com_server_t* server = nullptr;

  void record(event_t event);
  // Waits for the count of events of a kind to reach `count`.
  bool wait_for(kind_t kind, size_t count, int timeout_ms = kPatienceMs);
  size_t count(kind_t kind);
  std::vector<event_t> of(kind_t kind);
  std::vector<event_t> of(kind_t kind, const vp_com_socket_t* listener);
  int refusals_of(int index);
};

// The application the callbacks serve.
extern app_t* g_app;
int on_event(vp_com_socket_t* listener, vp_com_socket_t* client, int32_t event,
             vp_com_write_t write);
// As the navdata port does: the sender becomes the client's destination.
int on_data(vp_com_socket_t* client, const uint8_t* buffer, int32_t* length, uint32_t sender);

// A listener served by on_event and on_data.
void set_listener(vp_com_socket_t* listener, int32_t type, int32_t port, int32_t backlog);

// The CI environment turns a skip into a failure.
bool in_ci();

}  // namespace com_test
