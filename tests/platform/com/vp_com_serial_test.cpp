// The serial back-end on pseudo-terminals linked at board device paths, as
// the simulated board links its serial lines.
#include "platform/com/vp_com_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/board.h"
#include "platform/com/vp_com.h"
#include "platform/com/vp_com_socket.h"

namespace {

// Drives the serial back-end from the far end of a pseudo-terminal and checks the bytes that pass,
// the line settings and the synchronisation. make_pty links the slave at a board device path,
// SetUp fills the link and the configuration for it, and open_line takes them through the calls
// that lead to an open socket. Tests adjust config_ and the role in socket_ before open_line,
// because the open acts on them. Bytes then travel between the master and the read_ and write_
// functions, while the slave descriptor shows the settings.
const std::string kWord(kVpComSerialSyncWord, kVpComSerialSyncSize);

// One pseudo-terminal pair: the test speaks on the master and keeps a slave
// descriptor of its own to look at the line's settings.
struct pty_t {
  // -1 marks an end that was not opened; callers check slave, which stays -1 after any failure in
  // make_pty.
  int master = -1;
  int slave = -1;
};

pty_t make_pty(const char* device) {
  pty_t pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
    return pty;
  }
  // ptsname returns a buffer that its next call may overwrite, so the name is copied at once.
  const std::string slave_path = ptsname(pty.master);
  pty.slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
  // The error is not looked at here: without the directory the symlink below fails, and that is
  // checked.
  std::error_code ignored;
  std::filesystem::create_directories(board_path("/dev").c_str(), ignored);
  const std::string link = board_path(device).c_str();
  // A link left by an earlier run would make symlink fail, since it does not replace an existing
  // name.
  unlink(link.c_str());
  if (symlink(slave_path.c_str(), link.c_str()) != 0) {
    close(pty.slave);
    // Reports a failed link through the same -1 as a failed open, so callers need only one check.
    pty.slave = -1;
  }
  return pty;
}

// Settings belong to the terminal and not to the descriptor, so reading them through the test's
// own slave descriptor shows what the back-end did through its own.
termios settings_of(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

void set_speed(int fd, speed_t speed) {
  termios t = settings_of(fd);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
}

// Needed before bytes are queued for a line the back-end has not opened yet: in the default line
// mode, input without a line end would not become readable, and it would be echoed to the master.
void make_raw(int fd) {
  termios t = settings_of(fd);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

bool pending(int fd) {
  // The zero time-out makes poll answer at once, so this tells only what is there at the moment of
  // the call.
  pollfd one{fd, POLLIN, 0};
  return poll(&one, 1, 0) > 0;
}

// Gives up after 10 s without a byte, or on an error or end of file, and returns what it has; the
// short string then fails the caller's comparison.
std::string read_exactly(int fd, size_t count) {
  std::string out;
  char buffer[256];
  while (out.size() < count) {
    pollfd one{fd, POLLIN, 0};
    if (poll(&one, 1, 10000) <= 0) {
      break;
    }
    // Never asks for more than is still missing, so surplus bytes stay queued where pending can
    // find them.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Returns void because ASSERT_EQ requires it. A failure here leaves only this helper; the calling
// test is marked failed but goes on.
void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A serial line as the drivers open it: link, configuration, connection,
// socket, read and write functions.
class SerialLine : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_ = make_pty(kDevice);
    ASSERT_GE(pty_.slave, 0) << "no pseudo-terminal";
    link_.type = kVpComSerial;
    ASSERT_EQ(vp_com_init(&link_), kVpComOk);
    std::snprintf(config_.device, sizeof config_.device, "%s", kDevice);
    config_.speed = B460800;
    config_.sync_speed = B460800;
    config_.blocking = 1;
  }

  void TearDown() override {
    vp_com_shutdown(&link_);
    close(pty_.slave);
    close(pty_.master);
  }

  // Stops at the first call that does not succeed and returns its code, so a test sees the same
  // number the failing step gave.
  int open_line() {
    if (int r = vp_com_local_config(&link_, &config_); !vp_com_succeeded(r)) {
      return r;
    }
    if (int r = vp_com_connect(&link_, &connection_, 1); !vp_com_succeeded(r)) {
      return r;
    }
    return vp_com_open_socket(&link_, &socket_, &read_, &write_);
  }

  static constexpr const char* kDevice = "/dev/ttyPA2";
  pty_t pty_;
  vp_com_t link_{};
  vp_com_serial_config_t config_{};
  vp_com_connection_t connection_{};
  vp_com_socket_t socket_{};
  vp_com_read_t read_ = nullptr;
  vp_com_write_t write_ = nullptr;
};

class SerialSpeed : public SerialLine, public ::testing::WithParamInterface<speed_t> {};

TEST_P(SerialSpeed, OpensRawAtItsSpeedAndRestoresTheLineAtClose) {
  const termios before = settings_of(pty_.slave);
  // The line must start in line mode, or finding it raw later would prove nothing.
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  config_.speed = static_cast<int32_t>(GetParam());
  ASSERT_EQ(open_line(), kVpComOk);
  EXPECT_EQ(connection_.up, 1);
  ASSERT_NE(read_, nullptr);
  ASSERT_NE(write_, nullptr);

  const termios during = settings_of(pty_.slave);
  EXPECT_EQ(cfgetospeed(&during), GetParam());
  EXPECT_EQ(cfgetispeed(&during), GetParam());
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);

  // Raw both ways: no line-end translation, no echo, no signal characters.
  const std::string out("\x01\r\n\x03\x00\xff", 6);
  int32_t length = static_cast<int32_t>(out.size());
  EXPECT_EQ(write_(&socket_, reinterpret_cast<const uint8_t*>(out.data()), &length), kVpComOk);
  EXPECT_EQ(read_exactly(pty_.master, out.size()), out);
  write_all(pty_.master, out);
  std::string in;
  while (in.size() < out.size()) {
    uint8_t buffer[16];
    // The length goes in as the room in the buffer and comes back as the bytes read, so it is set
    // again before each read. One read may bring only part of the six bytes.
    length = sizeof buffer;
    ASSERT_EQ(read_(&socket_, buffer, &length), kVpComOk);
    in.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
  }
  EXPECT_EQ(in, out);
  // An echo of what the master wrote would be waiting here.
  EXPECT_FALSE(pending(pty_.master));

  EXPECT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);
  const termios after = settings_of(pty_.slave);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

INSTANTIATE_TEST_SUITE_P(BoardLines, SerialSpeed, ::testing::Values(B460800, B115200));

TEST_F(SerialLine, EachLineGetsBackItsOwnSettings) {
  pty_t other = make_pty("/dev/ttyPA1");
  ASSERT_GE(other.slave, 0);
  // Two different speeds tell the lines apart after closing. Both are opened at B460800; if one
  // saved copy served both, closing the first line would leave it at B19200 instead of B9600.
  set_speed(pty_.slave, B9600);
  set_speed(other.slave, B19200);

  ASSERT_EQ(open_line(), kVpComOk);
  vp_com_t other_link{};
  other_link.type = kVpComSerial;
  vp_com_serial_config_t other_config = config_;
  std::snprintf(other_config.device, sizeof other_config.device, "/dev/ttyPA1");
  vp_com_connection_t other_connection{};
  vp_com_socket_t other_socket{};
  ASSERT_EQ(vp_com_init(&other_link), kVpComOk);
  ASSERT_EQ(vp_com_local_config(&other_link, &other_config), kVpComOk);
  ASSERT_EQ(vp_com_connect(&other_link, &other_connection, 1), kVpComOk);
  // The read and write functions are not wanted here, and null is accepted in their place.
  ASSERT_EQ(vp_com_open_socket(&other_link, &other_socket, nullptr, nullptr), kVpComOk);

  // The line opened first closes first: it must not get the other's settings.
  EXPECT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);
  const termios first = settings_of(pty_.slave);
  EXPECT_EQ(cfgetospeed(&first), B9600);
  EXPECT_EQ(vp_com_close_socket(&other_link, &other_socket), kVpComOk);
  const termios second = settings_of(other.slave);
  EXPECT_EQ(cfgetospeed(&second), B19200);

  vp_com_shutdown(&other_link);
  close(other.slave);
  close(other.master);
}

TEST_F(SerialLine, SendingSideSendsTheWordOnce) {
  config_.sync = 1;
  // The client role is the side that sends the word; the server role waits for it.
  socket_.role = kVpComClient;
  ASSERT_EQ(open_line(), kVpComOk);
  EXPECT_EQ(read_exactly(pty_.master, kWord.size()), kWord);
  EXPECT_EQ(config_.synced, 1);
  // Only the socket is closed. The synced mark lives in config_, which the link keeps using, so
  // the next open finds it set.
  ASSERT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);

  // Synchronised once: a second open sends nothing.
  ASSERT_EQ(vp_com_open_socket(&link_, &socket_, &read_, &write_), kVpComOk);
  EXPECT_FALSE(pending(pty_.master));
  EXPECT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);
}

TEST_F(SerialLine, WaitingSideIsNotFooledByARepeatedFirstByte) {
  config_.sync = 1;
  socket_.role = kVpComServer;
  make_raw(pty_.slave);
  // The repeated "V" breaks the match and is not tried as a first byte, so
  // only the clean word that follows synchronises: it must all be consumed.
  write_all(pty_.master, "V" + kWord + kWord);
  ASSERT_EQ(open_line(), kVpComOk);
  EXPECT_EQ(config_.synced, 1);
  // A match on the first, spoiled word would leave the second one queued here.
  EXPECT_FALSE(pending(pty_.slave));
  EXPECT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);
}

TEST_F(SerialLine, WaitingSideFailsWhenTheWordNeverComes) {
  config_.sync = 1;
  // Without blocking, running out of input makes the read fail instead of waiting forever. The
  // leading "V" spoils the only word sent, so the open ends in -1.
  config_.blocking = 0;
  socket_.role = kVpComServer;
  make_raw(pty_.slave);
  write_all(pty_.master, "V" + kWord);
  EXPECT_EQ(open_line(), -1);
  EXPECT_EQ(config_.synced, 0);
  // Nothing pending at all: the first read already fails.
  EXPECT_EQ(vp_com_open_socket(&link_, &socket_, &read_, &write_), -1);
  EXPECT_EQ(config_.synced, 0);
}

TEST_F(SerialLine, SynchronisedConfigurationDoesNotWaitAgain) {
  config_.sync = 1;
  config_.synced = 1;
  // Nothing is queued and reads do not block, so any attempt to wait for the word would fail as in
  // the test above; success shows that none is made.
  config_.blocking = 0;
  socket_.role = kVpComServer;
  ASSERT_EQ(open_line(), kVpComOk);
  EXPECT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);
}

TEST_F(SerialLine, NonBlockingReadWithNothingPendingMovesNothing) {
  config_.blocking = 0;
  ASSERT_EQ(open_line(), kVpComOk);
  uint8_t buffer[8];
  int32_t length = sizeof buffer;
  EXPECT_EQ(read_(&socket_, buffer, &length), kVpComOk);
  // No data is a success with length 0 here, whereas the same empty line during synchronisation
  // makes the open fail.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(vp_com_close_socket(&link_, &socket_), kVpComOk);
}

TEST_F(SerialLine, MissingDeviceIsReported) {
  std::snprintf(config_.device, sizeof config_.device, "/dev/ttyPA9");
  // Removes any link left at this path, so that the open really meets a missing device.
  unlink(board_path("/dev/ttyPA9").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(open_line(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to \"open\" serial device");
}

TEST(SerialOperations, ConnectAndDisconnectMarkTheRecord) {
  vp_com_connection_t record{};
  // These operations are called directly with no link; only a missing record is a parameter error.
  EXPECT_EQ(vp_com_serial_connect(nullptr, &record, 1), kVpComOk);
  EXPECT_EQ(record.up, 1);
  EXPECT_EQ(vp_com_serial_disconnect(nullptr, &record), kVpComOk);
  EXPECT_EQ(record.up, 0);
  EXPECT_EQ(vp_com_serial_connect(nullptr, nullptr, 1), kVpComParamError);
  EXPECT_EQ(vp_com_serial_disconnect(nullptr, nullptr), kVpComParamError);

  vp_com_socket_t socket{};
  // The number is only a marker and is never used as a descriptor. A serial line has no callers to
  // accept, so the waiting socket itself is copied to the client, and both then name the same
  // descriptor.
  socket.fd = 42;
  socket.role = kVpComServer;
  vp_com_socket_t client{};
  EXPECT_EQ(vp_com_serial_wait_connections(nullptr, &socket, &client, 1), kVpComOk);
  EXPECT_EQ(client.fd, 42);
  EXPECT_EQ(client.role, kVpComServer);
}

}  // namespace
