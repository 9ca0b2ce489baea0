/*
 * Exchanges UDP datagrams with the aircraft over two sockets, one for navdata and one for AT
 * commands. Opening stores the address and both descriptors in the link, and the send and receive
 * calls work from those, so it must succeed first. Closing releases the sockets and marks them
 * closed.
 */
#include "tools/client/client_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/client/client_protocol.h"

namespace {

// Any byte content wakes the server; this is the usual one.
constexpr uint8_t kWakeDatagram[] = {1, 0, 0, 0};

// Sets the port on a copy, so the stored address keeps port 0. True means the whole datagram was
// handed to the network, not that it arrived.
bool send_to(int fd, const sockaddr_in& aircraft, uint16_t port, const void* data, size_t size) {
  sockaddr_in to = aircraft;
  to.sin_port = htons(port);
  const ssize_t n = ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(size);
}

}  // namespace

bool client_link_open(client_link_t* link, const char* aircraft_address) {
  *link = client_link_t{-1, -1, {}};
  link->aircraft.sin_family = AF_INET;
  if (inet_pton(AF_INET, aircraft_address, &link->aircraft.sin_addr) != 1) {
    return false;
  }
  link->navdata_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  link->at_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (link->navdata_fd < 0 || link->at_fd < 0) {
    client_link_close(link);
    return false;
  }
  const int on = 1;
  // Must come before the bind to have an effect on it.
  setsockopt(link->navdata_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientNavdataPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(link->navdata_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    client_link_close(link);
    return false;
  }
  return true;
}

void client_link_close(client_link_t* link) {
  if (link->navdata_fd >= 0) {
    ::close(link->navdata_fd);
  }
  if (link->at_fd >= 0) {
    ::close(link->at_fd);
  }
  // The -1 marks make a second close do nothing.
  link->navdata_fd = -1;
  link->at_fd = -1;
}

bool client_link_wake_navdata(const client_link_t& link) {
  // Sent from the navdata socket so that its source port is the bound one, where the answers are
  // awaited.
  return send_to(link.navdata_fd, link.aircraft, kClientNavdataPort, kWakeDatagram,
                 sizeof kWakeDatagram);
}

bool client_link_send_at(const client_link_t& link, const std::string& commands) {
  return send_to(link.at_fd, link.aircraft, kClientAtPort, commands.data(), commands.size());
}

long client_link_receive(const client_link_t& link, uint8_t* buffer, size_t size, int timeout_ms) {
  pollfd p{link.navdata_fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) {
    // Passes on poll's 0 for a time-out or -1 for an error.
    return ready;
  }
  return static_cast<long>(::recv(link.navdata_fd, buffer, size, 0));
}
