// The IPv4 socket functions, on the loopback interface only.
#include "platform/com/vp_com_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/platform/com/com_test_support.h"

namespace {

// Builds a descriptor that is not open yet: everything not set here is zero, including fd, and 0
// is also the value that closing leaves behind.
vp_com_socket_t descriptor(int32_t role, int32_t type, int32_t port) {
  vp_com_socket_t socket{};
  socket.role = role;
  socket.type = type;
  socket.port = port;
  std::snprintf(socket.address_text, sizeof socket.address_text, "127.0.0.1");
  return socket;
}

// A UDP server answers through the same descriptor it reads from. Each read stores the sender's
// address and port there, and the next write goes to them.
TEST(UdpSocket, ReadTakesTheSenderAsTheNextDestination) {
  vp_com_socket_t server = descriptor(kVpComServer, kVpComUdp, com_test::free_port(SOCK_DGRAM));
  vp_com_read_t read = nullptr;
  vp_com_write_t write = nullptr;
  ASSERT_EQ(vp_com_socket_open(&server, &read, &write), kVpComOk);
  EXPECT_EQ(read, vp_com_udp_read);
  EXPECT_EQ(write, vp_com_udp_write);
  // Before any read, the destination is the one given by the address text.
  EXPECT_EQ(server.peer_address, com_test::loopback());

  const int client = com_test::udp_client();
  ASSERT_TRUE(com_test::send_datagram(client, server.port, "ping"));
  ASSERT_TRUE(com_test::readable(server.fd, 10000));
  uint8_t buffer[16];
  // The length works both ways: it holds the buffer's capacity on entry and the number of bytes
  // moved on return, here 16 and then 4. It has to be set again before every call.
  int32_t length = sizeof buffer;
  ASSERT_EQ(read(&server, buffer, &length), kVpComOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), "ping");
  EXPECT_EQ(server.peer_address, com_test::loopback());
  // The port field no longer holds the listening port after the read. As the address was loopback
  // before and after, this is the check that shows the sender was taken.
  EXPECT_EQ(server.port, com_test::local_port(client));

  const uint8_t answer[] = {'p', 'o', 'n', 'g'};
  length = sizeof answer;
  ASSERT_EQ(write(&server, answer, &length), kVpComOk);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(com_test::receive(client, 10000), "pong");
  close(client);
  EXPECT_EQ(vp_com_socket_close(&server), kVpComOk);
  EXPECT_EQ(server.fd, 0);
}

TEST(UdpSocket, NothingPendingMovesNothing) {
  vp_com_socket_t server = descriptor(kVpComServer, kVpComUdp, com_test::free_port(SOCK_DGRAM));
  ASSERT_EQ(vp_com_socket_open(&server, nullptr, nullptr), kVpComOk);
  // Without this flag the read would block for ever, since nothing is sent in this test.
  fcntl(server.fd, F_SETFL, O_NONBLOCK);
  uint8_t buffer[4];
  int32_t length = sizeof buffer;
  // Having nothing to read is a success with length 0, so a caller must look at the length as well
  // as at the result.
  EXPECT_EQ(vp_com_udp_read(&server, buffer, &length), kVpComOk);
  EXPECT_EQ(length, 0);
  vp_com_socket_close(&server);
}

TEST(UdpSocket, ResolveTakesTheAddressText) {
  vp_com_socket_t udp = descriptor(kVpComClient, kVpComUdp, 1);
  EXPECT_EQ(vp_com_udp_resolve(&udp), 0);
  EXPECT_EQ(udp.peer_address, com_test::loopback());
  vp_com_socket_t tcp = descriptor(kVpComClient, kVpComTcp, 1);
  // The address text is as good as the one above, but resolving is for UDP descriptors and a TCP
  // one is turned down.
  EXPECT_EQ(vp_com_udp_resolve(&tcp), -1);
}

TEST(SocketOpen, PortTakenIsReportedAndTheListenerClosed) {
  const int32_t port = com_test::free_port(SOCK_DGRAM);
  vp_com_socket_t first = descriptor(kVpComServer, kVpComUdp, port);
  vp_com_socket_t second = descriptor(kVpComServer, kVpComUdp, port);
  // The first socket stays open through the checks, because it is what makes the second bind fail.
  ASSERT_EQ(vp_com_socket_open(&first, nullptr, nullptr), kVpComOk);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vp_com_succeeded(vp_com_socket_open(&second, nullptr, nullptr)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSocket opening failed");
  // A failed open leaves the descriptor marked closed and its fd at 0. The server loop's test of a
  // port that can't be bound looks for the same mark.
  EXPECT_EQ(second.closed, 1);
  EXPECT_EQ(second.fd, 0);
  vp_com_socket_close(&first);
}

TEST(SocketOpen, UnknownKindsAreBadParameters) {
  // The role is valid and the type is not. The second descriptor below turns this round, with a
  // valid type and an unknown role, so each check is reached on its own.
  vp_com_socket_t odd = descriptor(kVpComServer, 3, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vp_com_socket_open(&odd, nullptr, nullptr), kVpComParamError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSocket opening failed");
  vp_com_socket_t tcp = descriptor(2, kVpComTcp, 1);
  EXPECT_EQ(vp_com_socket_open(&tcp, nullptr, nullptr), kVpComParamError);
  EXPECT_EQ(vp_com_socket_close(nullptr), kVpComParamError);
  EXPECT_EQ(vp_com_socket_accept(nullptr, &tcp, 1), kVpComParamError);
}

// Holds the three ends of one loopback connection: the listening socket, the connecting client and
// the accepted socket. One thread is enough, because the kernel completes the connection in the
// backlog before accept is called.
class TcpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = descriptor(kVpComServer, kVpComTcp, com_test::free_port(SOCK_STREAM));
    ASSERT_EQ(vp_com_socket_open(&server_, &read_, &write_), kVpComOk);
    EXPECT_EQ(read_, vp_com_tcp_read);
    EXPECT_EQ(write_, vp_com_tcp_write);
    // Opening a TCP server does not make it listen, so the test does. It must come before the
    // client is opened, or the connection would be refused.
    ASSERT_EQ(listen(server_.fd, 1), 0);
    client_ = descriptor(kVpComClient, kVpComTcp, server_.port);
    ASSERT_EQ(vp_com_socket_open(&client_, nullptr, nullptr), kVpComOk);
    ASSERT_EQ(vp_com_socket_accept(&server_, &accepted_, 1), kVpComOk);
  }
  void TearDown() override {
    vp_com_socket_close(&accepted_);
    vp_com_socket_close(&client_);
    vp_com_socket_close(&server_);
  }

  vp_com_socket_t server_{};
  vp_com_socket_t client_{};
  vp_com_socket_t accepted_{};
  vp_com_read_t read_ = nullptr;
  vp_com_write_t write_ = nullptr;
};

TEST_F(TcpPair, AcceptedClientIsACopyWithItsOwnDescriptor) {
  EXPECT_EQ(accepted_.port, server_.port);
  // The backlog is the 1 passed to accept; descriptor() had left the field at zero in the
  // listening socket.
  EXPECT_EQ(accepted_.backlog, 1);
  EXPECT_NE(accepted_.fd, server_.fd);
  const uint8_t hello[] = {'h', 'i'};
  int32_t length = sizeof hello;
  ASSERT_EQ(vp_com_tcp_write(&client_, hello, &length), kVpComOk);
  EXPECT_EQ(length, 2);
  uint8_t buffer[8];
  // The write above replaced the length with the count it sent, so the capacity has to be put back
  // before the read.
  length = sizeof buffer;
  ASSERT_EQ(vp_com_tcp_read(&accepted_, buffer, &length), kVpComOk);
  EXPECT_EQ(length, 2);
}

TEST_F(TcpPair, OptionsSetNonBlockingAndNoDelay) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(vp_com_tcp_options(&accepted_, kVpComNonBlocking | kVpComNoDelay), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string fd = std::to_string(accepted_.fd);
  EXPECT_EQ(printed, "Setting socket " + fd + " to non blocking\n" +
                         "Disabling the Nagle (TCP No Delay) algorithm for socket " + fd + "\n");
  EXPECT_NE(fcntl(accepted_.fd, F_GETFL) & O_NONBLOCK, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  getsockopt(accepted_.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
  EXPECT_NE(nodelay, 0);
  // With no option bit set there is nothing to do, and that is reported as a failure rather than
  // as a success.
  EXPECT_EQ(vp_com_tcp_options(&accepted_, 0), -1);

  // Non-blocking with nothing to read: nothing moved, no failure.
  uint8_t buffer[8];
  int32_t length = sizeof buffer;
  // Setting the option is what lets this read return at once; the pair is otherwise connected and
  // silent.
  EXPECT_EQ(vp_com_tcp_read(&accepted_, buffer, &length), kVpComOk);
  EXPECT_EQ(length, 0);
}

// Writing to a connection the peer has reset normally raises SIGPIPE, which ends a process by
// default. Reaching the last check shows that the write reports an error instead.
TEST_F(TcpPair, WriteToAVanishedPeerFailsWithoutKillingTheProcess) {
  vp_com_socket_close(&client_);
  const uint8_t data[512] = {};
  int result = kVpComOk;
  // The first write may still be taken; the reset makes a later one fail.
  for (int i = 0; i < 10000 && vp_com_succeeded(result); ++i) {
    int32_t length = sizeof data;
    result = vp_com_tcp_write(&accepted_, data, &length);
    usleep(1000);
  }
  EXPECT_EQ(result, -1);
}

TEST(TcpSocket, ClientThatCannotConnectFails) {
  // The port was free a moment ago and nobody listens on it, so the connection is refused. The fd
  // must be back at 0 afterwards, as after a close.
  vp_com_socket_t client = descriptor(kVpComClient, kVpComTcp, com_test::free_port(SOCK_STREAM));
  EXPECT_EQ(vp_com_socket_open(&client, nullptr, nullptr), -1);
  EXPECT_EQ(client.fd, 0);
}

TEST(TcpSocket, ClosedDescriptorRefusesIo) {
  vp_com_socket_t socket{};
  // A value that can't be an open descriptor. Reads and writes must fail on it with -1, and not
  // return the success with length 0 that means nothing is pending.
  socket.fd = -1;
  uint8_t buffer[1];
  int32_t length = 1;
  EXPECT_EQ(vp_com_tcp_read(&socket, buffer, &length), -1);
  EXPECT_EQ(vp_com_tcp_write(&socket, buffer, &length), -1);
}

}  // namespace
