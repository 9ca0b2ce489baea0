// The navdata port on loopback: a listener bound to 127.0.0.1 and served as
// the "vp_com_server" loop serves it (the first datagram connects a client
// slot that copies the listener, each datagram then goes to the slot's data
// callback with its sender), and clients that receive on 127.0.0.2 and
// 127.0.0.3 at the listener's own port, as a phone receives on 5554.
//
// Both ends share one port number on two loopback addresses; the number is
// the system's choice so that no other test on this machine collides with
// it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flight/navdata/navdata.h"
#include "flight/navdata_server/navdata_server.h"
#include "platform/com/vp_com_socket.h"

namespace navdata_test {

using Bytes = std::vector<uint8_t>;

// Long enough for a loaded machine or an emulated CPU.
inline constexpr int kPatienceMs = 30000;
// How long a test listens to be told that nothing arrives.
inline constexpr int kQuietMs = 100;

inline constexpr const char* kClientA = "127.0.0.2";
inline constexpr const char* kClientB = "127.0.0.3";

// The server's write function, counted: the calls the sender makes.
inline std::atomic<int> g_writes{0};
inline int counting_udp_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length) {
  g_writes.fetch_add(1);
  return vp_com_udp_write(socket, buffer, length);
}

inline uint32_t address(const char* text) {
  in_addr in{};
  inet_aton(text, &in);
  return in.s_addr;
}

inline sockaddr_in endpoint(const char* text, int32_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = address(text);
  out.sin_port = htons(static_cast<uint16_t>(port));
  return out;
}

inline int bound_udp(const char* text, int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = endpoint(text, port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

inline uint32_t word_at(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

class Loopback {
 public:
  Loopback() {
    for (int tries = 0; tries < 50 && !open(); ++tries) {
      close_all();
    }
  }
  ~Loopback() {
    if (slot_in_use_) {
      drop();
    }
    close_all();
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  bool ready() const { return server_fd_ > 0 && client_fds_[0] >= 0 && client_fds_[1] >= 0; }
  int32_t port() const { return listener_.port; }
  vp_com_socket_t& listener() { return listener_; }
  vp_com_socket_t& slot() { return slot_; }
  int server_fd() const { return server_fd_; }

  // A datagram from `from` on a port of the system's choice, not the port
  // that packets are expected at.
  bool send_from(const char* from, const std::string& text) {
    const int fd = bound_udp(from, 0);
    if (fd < 0) {
      return false;
    }
    const sockaddr_in to = endpoint("127.0.0.1", port());
    const ssize_t sent = ::sendto(fd, text.data(), text.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    return sent == static_cast<ssize_t>(text.size());
  }

  // Serves one datagram as the server loop does; false when none came.
  bool serve(int timeout_ms = kPatienceMs) {
    if (!readable(server_fd_, timeout_ms)) {
      return false;
    }
    std::array<uint8_t, 2048> buffer{};
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(server_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n <= 0) {
      return false;
    }
    if (!slot_in_use_) {
      slot_ = listener_;
      listener_.event_callback(&listener_, &slot_, kVpComEventConnect, counting_udp_write);
      slot_.parent = &listener_;
      slot_in_use_ = true;
    }
    int32_t length = static_cast<int32_t>(n);
    slot_.data_callback(&slot_, buffer.data(), &length, from.sin_addr.s_addr);
    return true;
  }

  // The first datagram of a client at `from`, served.
  bool connect(const char* from = kClientA) { return send_from(from, "\x01") && serve(); }

  // The server's time-out: the slot's disconnect event, the slot freed.
  void drop() {
    listener_.event_callback(&listener_, &slot_, kVpComEventDisconnect, vp_com_tcp_write);
    slot_ = vp_com_socket_t{};
    slot_.closed = 1;
    slot_in_use_ = false;
  }

  // The next packet at a client's address, empty when none came in time.
  Bytes receive(const char* at = kClientA, int timeout_ms = kPatienceMs) {
    const int fd = client_fds_[std::strcmp(at, kClientA) == 0 ? 0 : 1];
    if (!readable(fd, timeout_ms)) {
      return {};
    }
    Bytes packet(kNavdataPacketMax + 64);
    const ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }

 private:
  bool open() {
    server_fd_ = bound_udp("127.0.0.1", 0);
    if (server_fd_ <= 0) {
      return false;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(server_fd_, reinterpret_cast<sockaddr*>(&local), &size);
    const int32_t port = ntohs(local.sin_port);
    client_fds_[0] = bound_udp(kClientA, port);
    client_fds_[1] = bound_udp(kClientB, port);
    navdata_server_config(&listener_);
    listener_.port = port;
    listener_.fd = server_fd_;
    return ready();
  }

  void close_all() {
    for (int& fd : client_fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }
    if (server_fd_ > 0) {
      ::close(server_fd_);
    }
    server_fd_ = -1;
  }

  vp_com_socket_t listener_{};
  vp_com_socket_t slot_{};
  bool slot_in_use_ = false;
  int server_fd_ = -1;
  std::array<int, 2> client_fds_{-1, -1};
};

}  // namespace navdata_test
