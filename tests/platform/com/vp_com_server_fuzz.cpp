// Fuzz target for the server's data path: an input is a script of UDP
// datagrams (of any size, empty ones included) and TCP writes sent to a
// running "vp_com_server" loop on 127.0.0.1. Every datagram must reach the
// data callback cut to the receive buffer and unchanged, an empty one must
// free its slot, and the TCP bytes must arrive whole and in order.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/com/com_config.h"
#include "platform/com/vp_com_server.h"
#include "tests/platform/com/com_test_support.h"

namespace {

using com_test::kind_t;

constexpr int kUdp = 0;
constexpr int kTcp = 1;
constexpr size_t kLongestDatagram = 4096;
constexpr int kWaitMs = 10000;

struct rig_t {
  com_test::app_t app;
  vp_com_socket_t listeners[2] = {};
  vp_com_t link{};
  vp_com_wifi_config_t config{};
  vp_com_wifi_connection_t connection{};
  vp_com_server_t server{};
  int udp = -1;
  int tcp = -1;
  std::string tcp_sent;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "server data path: %s\n", what);
  std::abort();
}

rig_t* start_rig() {
  auto* rig = new rig_t;
  com_test::set_listener(&rig->listeners[kUdp], kVpComUdp, com_test::free_port(SOCK_DGRAM), 1);
  com_test::set_listener(&rig->listeners[kTcp], kVpComTcp, com_test::free_port(SOCK_STREAM), 1);
  rig->app.listeners = rig->listeners;
  rig->app.policies[kUdp] = {.busy = true};
  rig->app.policies[kTcp] = {.busy = true};
  com_test::g_app = &rig->app;
  rig->link.type = kVpComWifi;
  rig->config = *com_config_wifi_interface();
  std::snprintf(rig->config.interface, sizeof rig->config.interface, "lo");
  std::snprintf(rig->connection.network_name, sizeof rig->connection.network_name, "fuzz");
  rig->server = {0, &rig->link, &rig->config, &rig->connection, 2, rig->listeners, 0, 0, 0};
  vp_com_server_ready_init();
  std::thread(vp_com_server_thread, &rig->server).detach();
  if (vp_com_wait_server_ready(kWaitMs) != 0) {
    fail("server not ready");
  }
  rig->udp = com_test::udp_client();
  // The listeners open after readiness: repeat until the first datagram lands.
  for (int i = 0; i < 100 && rig->app.count(kind_t::data) == 0; ++i) {
    com_test::send_datagram(rig->udp, rig->listeners[kUdp].port, "hello");
    rig->app.wait_for(kind_t::data, 1, 100);
  }
  if (rig->app.count(kind_t::data) == 0) {
    fail("no datagram served");
  }
  rig->tcp = com_test::tcp_connect(rig->listeners[kTcp].port);
  if (rig->tcp < 0 || !rig->app.wait_for(kind_t::connect, 2, kWaitMs)) {
    fail("no TCP client");
  }
  return rig;
}

std::string tcp_received(rig_t* rig) {
  std::string all;
  for (const auto& e : rig->app.of(kind_t::data, &rig->listeners[kTcp])) {
    all += e.data;
  }
  return all;
}

void send_udp(rig_t* rig, const std::string& payload) {
  const size_t data_before = rig->app.count(kind_t::data);
  const size_t gone_before = rig->app.count(kind_t::disconnect);
  if (!com_test::send_datagram(rig->udp, rig->listeners[kUdp].port, payload)) {
    fail("send");
  }
  if (payload.empty()) {
    if (!rig->app.wait_for(kind_t::disconnect, gone_before + 1, kWaitMs)) {
      fail("empty datagram did not free its slot");
    }
    return;
  }
  if (!rig->app.wait_for(kind_t::data, data_before + 1, kWaitMs)) {
    fail("datagram lost");
  }
  const auto got = rig->app.of(kind_t::data).back();
  const size_t kept = std::min<size_t>(payload.size(), kVpComServerBufferSize);
  if (got.data != payload.substr(0, kept) || got.sender != com_test::loopback()) {
    fail("datagram changed");
  }
}

void send_tcp(rig_t* rig, const std::string& payload) {
  if (payload.empty()) {
    return;
  }
  if (send(rig->tcp, payload.data(), payload.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(payload.size())) {
    fail("tcp send");
  }
  rig->tcp_sent += payload;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (tcp_received(rig).size() < rig->tcp_sent.size()) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail("tcp bytes lost");
    }
    rig->app.wait_for(kind_t::data, rig->app.count(kind_t::data) + 1, 10);
  }
  if (tcp_received(rig) != rig->tcp_sent) {
    fail("tcp bytes changed");
  }
  // Keep the record small: start the comparison afresh.
  std::lock_guard lock(rig->app.mutex);
  std::erase_if(rig->app.events, [&](const com_test::event_t& e) {
    return e.kind == kind_t::data && e.listener == &rig->listeners[kTcp];
  });
  rig->tcp_sent.clear();
}

}  // namespace

// Script: [op][size high][size low][payload...]; op bit 0 picks TCP.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rig_t* rig = start_rig();
  size_t at = 0;
  while (at + 3 <= size) {
    const int op = data[at] & 1;
    size_t length =
        (static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]) % (kLongestDatagram + 1);
    at += 3;
    length = std::min(length, size - at);
    const std::string payload(reinterpret_cast<const char*>(data + at), length);
    at += length;
    if (op == kTcp) {
      send_tcp(rig, payload);
    } else {
      send_udp(rig, payload);
    }
  }
  // Keep the event record from growing across inputs.
  std::lock_guard lock(rig->app.mutex);
  rig->app.events.clear();
  return 0;
}
