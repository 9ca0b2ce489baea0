/*
 * Opens, accepts, reads, writes and closes IPv4 sockets on behalf of descriptor records. Opening
 * creates a socket for the record's type and, on success, stores its number and hands back the
 * matching read and write functions, which the caller then uses with the same record. For those
 * functions the length is the byte count offered on entry and the count moved on success, and an
 * operation that would block succeeds with length 0. UDP also keeps its current peer in the
 * record, so a read decides where the next write goes.
 */
#include "platform/com/vp_com_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Descriptor 0 means "closed" in a socket descriptor; a socket that the
// system numbers 0 (standard input closed) moves to another number.
int keep_off_zero(int fd) {
  // Negative numbers pass through unchanged, so callers can hand in the result of a system call
  // and test for failure once, afterwards.
  if (fd != 0) {
    return fd;
  }
  // F_DUPFD takes the lowest free number from 1 up. The original is closed even when duplication
  // fails, so a -1 result leaves nothing open.
  const int moved = ::fcntl(fd, F_DUPFD, 1);
  ::close(fd);
  return moved;
}

// An address text that is no dotted IPv4 address gives no destination
// rather than the all-ones broadcast address.
uint32_t address_of(const char* text) {
  char bounded[kVpComAddressTextSize + 1];
  // The field may fill all 32 bytes with no terminator; the precision stops the read there and the
  // extra byte of the copy holds the terminator.
  std::snprintf(bounded, sizeof bounded, "%.*s", kVpComAddressTextSize, text);
  in_addr address{};
  return inet_aton(bounded, &address) != 0 ? address.s_addr : htonl(INADDR_ANY);
}

// The address is already in network order, while the port is in host order and converted here:
// 5551 is 0x15AF and goes out as the bytes 15 AF.
sockaddr_in ipv4(uint32_t address, int32_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = address;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return out;
}

void socket_opening_failed() {
  std::fputs("\nSocket opening failed", stdout);
}

// A length of 0 is accepted. A negative one must be stopped here, because the callers cast it to
// size_t, where it would become a huge count.
bool valid_io(const vp_com_socket_t* socket, const void* buffer, const int32_t* length) {
  return socket != nullptr && buffer != nullptr && length != nullptr && *length >= 0;
}

// The peer-side failures that UDP reads and writes report in words.
bool report_peer_error(int error) {
  if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
    std::fputs("Connection with peer is not enabled", stdout);
    return true;
  }
  if (error == EOPNOTSUPP) {
    std::fputs("MSG_NOSIGNAL is not supported on this platform", stdout);
    return true;
  }
  // False leaves it to the caller to print the system's own error text.
  return false;
}

}  // namespace

int vp_com_socket_open(vp_com_socket_t* socket, vp_com_read_t* read_out,
                       vp_com_write_t* write_out) {
  if (socket == nullptr) {
    return kVpComParamError;
  }
  int kind = 0;
  if (socket->type == kVpComTcp) {
    kind = SOCK_STREAM;
  } else if (socket->type == kVpComUdp) {
    kind = SOCK_DGRAM;
  } else {
    socket_opening_failed();
    return kVpComParamError;
  }
  const int fd = keep_off_zero(::socket(AF_INET, kind, 0));
  if (fd < 0) {
    socket_opening_failed();
    return -1;
  }
  // Both roles get a destination before any datagram has arrived, so a UDP socket can write first.
  if (socket->type == kVpComUdp) {
    socket->peer_address = address_of(socket->address_text);
  }
  // Only a TCP client connects; UDP of either role binds its local port instead. A TCP server is
  // merely bound here and starts listening in vp_com_socket_accept.
  if (socket->type == kVpComTcp && socket->role == kVpComClient) {
    const sockaddr_in peer = ipv4(address_of(socket->address_text), socket->port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      ::close(fd);
      return -1;
    }
  } else if (socket->type == kVpComUdp || socket->role == kVpComServer) {
    // A port that cannot be bound would never receive: the listener is left
    // out of service and the caller told.
    const sockaddr_in local = ipv4(htonl(INADDR_ANY), socket->port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      socket->closed = 1;
      socket_opening_failed();
      return -1;
    }
  } else {
    ::close(fd);
    // Reached by a TCP record whose role is neither client nor server.
    return kVpComParamError;
  }
  // Stored only after connect or bind has succeeded, so a failed opening never puts a dead number
  // in the record.
  socket->fd = fd;
  if (read_out != nullptr) {
    *read_out = socket->type == kVpComTcp ? vp_com_tcp_read : vp_com_udp_read;
  }
  if (write_out != nullptr) {
    *write_out = socket->type == kVpComTcp ? vp_com_tcp_write : vp_com_udp_write;
  }
  return kVpComOk;
}

// Resetting the number to 0 makes a second close harmless, since only positive numbers reach the
// system call.
int vp_com_socket_close(vp_com_socket_t* socket) {
  if (socket == nullptr) {
    return kVpComParamError;
  }
  if (socket->fd > 0) {
    ::close(socket->fd);
  }
  socket->fd = 0;
  return kVpComOk;
}

// Listens and then takes one connection, waiting for it if the listener is in blocking mode. The
// client record is written only on success.
int vp_com_socket_accept(vp_com_socket_t* socket, vp_com_socket_t* client, int32_t backlog) {
  if (socket == nullptr || client == nullptr) {
    return kVpComParamError;
  }
  socket->backlog = backlog;
  if (::listen(socket->fd, backlog) != 0) {
    return -1;
  }
  const int fd = vp_com_socket_accept_pending(socket->fd);
  if (fd < 0) {
    return -1;
  }
  *client = *socket;
  // The copy gives the client the listener's type, port and callbacks; its own descriptor is what
  // sets it apart.
  client->fd = fd;
  return kVpComOk;
}

int vp_com_socket_accept_pending(int32_t listener_fd) {
  const int fd = ::accept(listener_fd, nullptr, nullptr);
  return fd < 0 ? -1 : keep_off_zero(fd);
}

int vp_com_tcp_options(vp_com_socket_t* socket, int32_t bits) {
  if (socket == nullptr) {
    return -1;
  }
  // Stays -1 when neither option bit is set, so a call that asks for nothing reports failure.
  int result = -1;
  if ((bits & kVpComNonBlocking) != 0) {
    std::printf("Setting socket %d to non blocking\n", socket->fd);
    int on = 1;
    result = ::ioctl(socket->fd, FIONBIO, &on) < 0 ? -1 : 0;
    if (result != 0) {
      std::fputs("error setting non blocking", stdout);
    }
  }
  if ((bits & kVpComNoDelay) != 0) {
    std::printf("Disabling the Nagle (TCP No Delay) algorithm for socket %d\n", socket->fd);
    int on = 1;
    result = ::setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ? -1 : 0;
    if (result != 0) {
      std::fputs("error disabling the Nagle algorithm", stdout);
    }
  }
  return result;
}

// Points writes back at the configured address after a read has replaced it with a sender's. The
// port is left as it stands.
int vp_com_udp_resolve(vp_com_socket_t* socket) {
  if (socket == nullptr || socket->type != kVpComUdp) {
    return -1;
  }
  socket->peer_address = address_of(socket->address_text);
  return 0;
}

int vp_com_tcp_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length) {
  if (!valid_io(socket, buffer, length) || socket->fd < 0) {
    return -1;
  }
  const ssize_t n = ::read(socket->fd, buffer, static_cast<size_t>(*length));
  if (n < 0) {
    // No data yet on a non-blocking socket is a normal outcome, told to the caller as success with
    // nothing read.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *length = 0;
      return kVpComOk;
    }
    return -1;
  }
  *length = static_cast<int32_t>(n);
  return kVpComOk;
}

// A peer that has gone reports EPIPE here rather than killing the process
// with SIGPIPE.
int vp_com_tcp_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length) {
  if (!valid_io(socket, buffer, length) || socket->fd < 0) {
    return -1;
  }
  // The system may take fewer bytes than offered: with 2048 offered and 500 taken, the length
  // becomes 500 and the caller still holds the other 1448.
  const ssize_t n = ::send(socket->fd, buffer, static_cast<size_t>(*length), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *length = 0;
      return kVpComOk;
    }
    return -1;
  }
  *length = static_cast<int32_t>(n);
  return kVpComOk;
}

int vp_com_udp_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length) {
  if (!valid_io(socket, buffer, length)) {
    return -1;
  }
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  const ssize_t n = ::recvfrom(socket->fd, buffer, static_cast<size_t>(*length), MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&from), &from_size);
  if (n < 0) {
    // Saved at once, because the printing below may change errno before its text is looked up.
    const int error = errno;
    *length = 0;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
      return kVpComOk;
    }
    if (!report_peer_error(error)) {
      std::printf("recvfrom fails with error: %s\n", std::strerror(error));
    }
    return -1;
  }
  // The next vp_com_udp_write thereby answers this sender. The port is kept in host order because
  // ipv4 converts it again on the way out.
  socket->peer_address = from.sin_addr.s_addr;
  socket->port = ntohs(from.sin_port);
  *length = static_cast<int32_t>(n);
  return kVpComOk;
}

int vp_com_udp_write(vp_com_socket_t* socket, const uint8_t* buffer, int32_t* length) {
  if (!valid_io(socket, buffer, length)) {
    return -1;
  }
  // Uses the last sender, or the address text's result if nothing has been received yet.
  const sockaddr_in to = ipv4(socket->peer_address, socket->port);
  const ssize_t n = ::sendto(socket->fd, buffer, static_cast<size_t>(*length), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      *length = 0;
      return kVpComOk;
    }
    if (!report_peer_error(error)) {
      std::printf("sendto fails with error: %d - %s\n", error, std::strerror(error));
    }
    return -1;
  }
  *length = static_cast<int32_t>(n);
  return kVpComOk;
}

// Only fills the record; no socket is created. A descriptor number still held in it is overwritten
// without being closed, so close an open record first.
void vp_com_socket_server_config(vp_com_socket_t* socket, int32_t type, int32_t port,
                                 int32_t backlog, vp_com_event_callback_t event_callback,
                                 vp_com_data_callback_t data_callback) {
  if (socket == nullptr) {
    return;
  }
  *socket = vp_com_socket_t{};
  socket->role = kVpComServer;
  socket->type = type;
  socket->port = port;
  socket->backlog = backlog;
  socket->event_callback = event_callback;
  socket->data_callback = data_callback;
}
