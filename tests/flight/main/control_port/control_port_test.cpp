// The control port driven through its connection events, its data and
// AT*CTRL, as the server thread and the AT command thread call them: uploads
// into "/pic.hex", junk, refusals, cancels, disconnects and the
// configuration sent over a loopback TCP connection.
#include "flight/main/control_port/control_port.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/flight/main/control_port/control_port_test_support.h"

namespace {

using control_port_test::LoopbackConnection;
using flash_test::exists;
using flash_test::host_path;
using flash_test::read_file;

// Runs through the 23 letters A to W. As 23 does not divide the segment sizes used here, a lost or
// repeated segment shifts the letters: byte 2000 is W, not A. A shorter pattern is the start of
// any longer one, so pattern(40) can be continued with pattern(100).substr(40).
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('A' + i % 23);
  }
  return bytes;
}

// "SECTION:name = value" with an upper-case section and a lower-case name.
bool is_key_line(const std::string& line) {
  const size_t colon = line.find(':');
  const size_t equals = line.find(" = ");
  // The section and the name must both be non-empty. In "A: = 1" the colon is at 1 and " = "
  // begins at 2, so 2 <= 2 rejects it. What follows the equals sign is not looked at.
  if (colon == 0 || colon == std::string::npos || equals == std::string::npos ||
      equals <= colon + 1) {
    return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') {
      return false;
    }
  }
  for (size_t i = colon + 1; i < equals; ++i) {
    const char c = line[i];
    // Names may also hold digits and underscores, as num_version_config does.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

class ControlPort : public control_port_test::BoundConfigTest {
 protected:
  void SetUp() override {
    BoundConfigTest::SetUp();
    // Removed recursively because one test puts a directory at this path. For the symbolic link of
    // another test, this removes the link and not its target.
    std::filesystem::remove_all(host_path(kControlFirmwareFile));
    control_port_config(&listener_);
    client_ = listener_;
  }
  void TearDown() override {
    // Whatever a test left armed ends here.
    if (control_port_state.connected != 0) {
      disconnect();
    }
    // Needed besides the disconnect, since a mode can be armed with no client connected.
    control_port_set_mode(kControlModeCancel, 0);
    BoundConfigTest::TearDown();
  }

  // The default of -1 serves tests in which nothing is sent to the client. Those that connect for
  // the configuration pass a real descriptor.
  void connect(int fd = -1) {
    client_.fd = fd;
    ASSERT_EQ(control_port_event(&listener_, &client_, kVpComEventConnect, vp_com_tcp_write), 0);
  }
  // As the server loop does it: the event, then the slot is freed
  // (descriptor 0).
  void disconnect() {
    ASSERT_EQ(control_port_event(&listener_, &client_, kVpComEventDisconnect, vp_com_tcp_write), 0);
    // The event has run by now, with the descriptor still in the slot. The zeroed slot then holds
    // descriptor 0, a valid number, so the control port must not go on using its pointer to this
    // slot.
    client_ = vp_com_socket_t{};
    client_.closed = 1;
  }
  // One call stands for one segment as the server thread would deliver it. The result must be 0
  // for upload data, for junk and even when the file cannot be written.
  void send(const std::string& bytes) {
    int32_t length = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(
        control_port_receive(&client_, reinterpret_cast<const uint8_t*>(bytes.data()), &length, 0),
        0);
  }
  // Lines of the log that mention the control socket.
  std::vector<std::string> socket_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : logged()) {
      if (line.starts_with("Control socket") || line.starts_with("Opened") ||
          line.starts_with("Closed")) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  static bool busy() { return kelvane_state_test(STATE_CONFIG_BUSY) != 0; }
  // Idle: no mode, nothing held, nothing open.
  static void expect_idle() {
    EXPECT_EQ(control_port_state.mode, kControlModeIdle);
    EXPECT_EQ(control_port_state.file, nullptr);
    EXPECT_EQ(ui_get_lock(), 0);
    EXPECT_FALSE(busy());
  }

  vp_com_socket_t listener_{};
  vp_com_socket_t client_{};
};

TEST_F(ControlPort, DescribesAOneClientTcpServerOnPort5559) {
  EXPECT_EQ(listener_.role, kVpComServer);
  EXPECT_EQ(listener_.type, kVpComTcp);
  EXPECT_EQ(listener_.port, 5559);
  EXPECT_EQ(listener_.backlog, 1);
  EXPECT_EQ(listener_.event_callback, control_port_event);
  EXPECT_EQ(listener_.data_callback, control_port_receive);
}

TEST_F(ControlPort, AConnectedClientMakesTheListenerBusyUntilItLeaves) {
  connect();
  EXPECT_EQ(listener_.closed, 1);
  EXPECT_EQ(control_port_state.connected, 1);
  disconnect();
  EXPECT_EQ(listener_.closed, 0);
  EXPECT_EQ(control_port_state.connected, 0);
  // The server frees the slot after the event, so a pointer kept here would refer to a connection
  // that is gone.
  EXPECT_EQ(control_port_state.connection, nullptr);
  EXPECT_EQ(logged(), (std::vector<std::string>{"Incoming connection on control port (5559)",
                                                "Disconnection from control port (5559)"}));
}

TEST_F(ControlPort, UploadKeepsTheAnnouncedBytesAndTakesTheRestForJunk) {
  connect();
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 1000), 0);
  EXPECT_EQ(ui_get_lock(), 1);
  EXPECT_TRUE(busy());
  const std::string bytes = pattern(1500);
  // One segment holds the end of the upload and 500 bytes too many: 1000 go into the file and 1500
  // - 1000 = 500 are reported as junk.
  send(bytes);
  EXPECT_EQ(read_file("/pic.hex"), bytes.substr(0, 1000));
  // The surplus is reported before the transfer's own lines. The received count covers the whole
  // segment, 1500, while the totality line gives the announced 1000.
  EXPECT_EQ(socket_lines(), (std::vector<std::string>{
                                "Opened /pic.hex",
                                "Control socket received 500 bytes of junk data",
                                "Control socket received 1500 bytes (+1500)",
                                "Control socket received totality (1000 bytes)",
                                "Closed file",
                            }));
  expect_idle();
}

TEST_F(ControlPort, UploadInSegmentsReportsProgressEvery64KiB) {
  connect();
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 200000), 0);
  const std::string bytes = pattern(200000);
  // 64 KiB is 65536 bytes. After 32 segments 64000 have come, which is below it; the 33rd makes
  // 66000 and gives the first report. The next two come at 132000 and 198000, and the last 2000
  // bytes are reported because the upload is complete.
  for (size_t at = 0; at < bytes.size(); at += 2000) {
    send(bytes.substr(at, 2000));
  }
  EXPECT_EQ(read_file("/pic.hex"), bytes);
  EXPECT_EQ(socket_lines(), (std::vector<std::string>{
                                "Opened /pic.hex",
                                "Control socket received 66000 bytes (+66000)",
                                "Control socket received 132000 bytes (+66000)",
                                "Control socket received 198000 bytes (+66000)",
                                "Control socket received 200000 bytes (+2000)",
                                "Control socket received totality (200000 bytes)",
                                "Closed file",
                            }));
  expect_idle();
}

TEST_F(ControlPort, DataWithoutATransferIsJunkAndFeedsTheCommandWatchdog) {
  connect();
  // This tick comes before the data, so the 1 returned by the tick after it shows a count begun
  // afresh, though nothing but junk arrived.
  kelvane_com_watchdog_tick();
  send(pattern(10));
  send(pattern(20));
  EXPECT_EQ(kelvane_com_watchdog_tick(), 1u);
  EXPECT_EQ(socket_lines(), (std::vector<std::string>{
                                "Control socket received 10 bytes of junk data",
                                "Control socket received 20 bytes of junk data",
                            }));
  EXPECT_FALSE(exists("/pic.hex"));
}

TEST_F(ControlPort, JunkBeforeTheArmingDoesNotShortenTheUpload) {
  connect();
  send(pattern(300));
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 1000), 0);
  const std::string bytes = pattern(1000);
  // The sizes are chosen to catch a wrong count: if the 300 bytes of junk were included, 300 + 700
  // would reach 1000 and end the upload here, with 300 bytes still to come.
  send(bytes.substr(0, 700));
  EXPECT_EQ(control_port_state.mode, kControlModeUploadFirmware);
  send(bytes.substr(700));
  EXPECT_EQ(read_file("/pic.hex"), bytes);
  EXPECT_TRUE(logged("Control socket received totality (1000 bytes)"));
}

TEST_F(ControlPort, AnotherModeDuringAnUploadIsRefusedAndChangesNothing) {
  connect();
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 100), 0);
  send(pattern(40));
  // Each of these is refused with 1 while the upload is armed, and the size 5 passed along must
  // not replace the announced 100.
  for (int32_t mode : {1, 2, 3, 4}) {
    EXPECT_EQ(control_port_set_mode(mode, 5), 1) << "mode " << mode;
  }
  EXPECT_EQ(control_port_state.mode, kControlModeUploadFirmware);
  EXPECT_EQ(control_port_state.announced, 100u);
  // The remaining 60 bytes complete the file, which shows that the refusals did not disturb the
  // open transfer.
  send(pattern(100).substr(40));
  EXPECT_EQ(read_file("/pic.hex"), pattern(100));
  expect_idle();
}

// Cancelling keeps what has been written so far, 100 of 1000 bytes, and releases the input lock
// and the busy state. Later data is junk and does not extend the file, and a new upload can be
// armed at once.
TEST_F(ControlPort, CancelEndsAnUploadInProgressAndGivesTheInputBack) {
  connect();
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 1000), 0);
  send(pattern(100));
  EXPECT_EQ(control_port_set_mode(kControlModeCancel, 0), 0);
  expect_idle();
  EXPECT_EQ(read_file("/pic.hex"), pattern(100));
  send(pattern(5));  // nothing armed any more
  EXPECT_EQ(read_file("/pic.hex"), pattern(100));
  EXPECT_EQ(control_port_set_mode(kControlModeUploadFirmware, 10), 0);
}

TEST_F(ControlPort, BusyModeHoldsUntilCancel) {
  // This mode needs no client. It has no end of its own, so the busy state lasts until the cancel.
  ASSERT_EQ(control_port_set_mode(kControlModeBusy, 0), 0);
  EXPECT_TRUE(busy());
  EXPECT_EQ(control_port_set_mode(kControlModeSendConfig, 0), 1);
  EXPECT_EQ(control_port_set_mode(kControlModeCancel, 0), 0);
  expect_idle();
}

TEST_F(ControlPort, RefusesUnknownModesAndImpossibleSizes) {
  struct refusal {
    int32_t mode;
    uint32_t size;
  };
  const refusal refusals[] = {
      {0, 10},
      {6, 10},
      {-1, 10},
      {kControlModeUploadFirmware, kControlUploadMaxBytes + 1},
      {kControlModeUploadFirmware, static_cast<uint32_t>(-1)},  // a negative size
  };
  for (const refusal& r : refusals) {
    EXPECT_EQ(control_port_set_mode(r.mode, r.size), 1) << r.mode << " " << r.size;
    expect_idle();
  }
  EXPECT_FALSE(exists("/pic.hex"));
  // The limit itself is accepted, so the bound is inclusive. This upload stays armed until
  // TearDown cancels it.
  EXPECT_EQ(control_port_set_mode(kControlModeUploadFirmware, kControlUploadMaxBytes), 0);
}

TEST_F(ControlPort, AFileThatCannotBeCreatedEndsTheTransfer) {
  // A directory at the path makes opening the file for writing fail, whatever rights the test runs
  // with.
  std::filesystem::create_directories(host_path("/pic.hex"));
  EXPECT_EQ(control_port_set_mode(kControlModeUploadFirmware, 10), 1);
  expect_idle();
  EXPECT_TRUE(logged("Control socket could not create /pic.hex"));
}

TEST_F(ControlPort, AFailedWriteEndsTheTransferWithoutTotality) {
  if (::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/full";
  }
  // Writes to /dev/full fail as on a full disk, so the file opens normally and the error comes
  // later, with the data. All announced bytes do arrive, yet no totality may be logged.
  std::filesystem::create_symlink("/dev/full", host_path("/pic.hex"));
  connect();
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 100), 0);
  send(pattern(100));
  expect_idle();
  EXPECT_TRUE(logged("Control socket could not write /pic.hex"));
  EXPECT_FALSE(logged("Control socket received totality (100 bytes)"));
}

// A disconnect ends the transfer as a cancel does: the 400 bytes stay in the file, the lock and
// the busy state are released, and no totality is logged.
TEST_F(ControlPort, ADisconnectInTheMiddleOfAnUploadKeepsThePartialFile) {
  connect();
  ASSERT_EQ(control_port_set_mode(kControlModeUploadFirmware, 1000), 0);
  send(pattern(400));
  disconnect();
  EXPECT_EQ(read_file("/pic.hex"), pattern(400));
  expect_idle();
  EXPECT_FALSE(logged("Control socket received totality (1000 bytes)"));
}

TEST_F(ControlPort, SendsEveryKeyThenAZeroByteToTheConnectedClient) {
  LoopbackConnection tcp;
  connect(tcp.server_fd());
  ASSERT_EQ(control_port_set_mode(kControlModeSendConfig, 0), 0);
  // The configuration is sent within the call, so the port is idle again as soon as it returns.
  expect_idle();
  const std::string text = tcp.read_until_zero();
  // Stops the test here if nothing came, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Every key line ends with a newline, so what is left after the last one is the closing zero
  // byte alone. It tells the client where the configuration ends.
  EXPECT_EQ(text.substr(start), std::string(1, '\0'));
  // One line for each key, in a fixed order whose first and last entries are checked below.
  ASSERT_EQ(lines.size(), kConfigKeyCount);
  EXPECT_EQ(lines.front(), "GENERAL:num_version_config = 1");
  EXPECT_EQ(lines.back(), "SYSLOG:nb_files = 5");
  for (const std::string& line : lines) {
    EXPECT_TRUE(is_key_line(line)) << line;
  }
}

TEST_F(ControlPort, SendsTheConfigurationOnlyToAConnectedClient) {
  // First case: no client has connected at all.
  EXPECT_EQ(control_port_set_mode(kControlModeSendConfig, 0), 1);
  expect_idle();
  {
    // Second case: a client came and left. The scope also ends its TCP connection before the next
    // attempt.
    LoopbackConnection tcp;
    connect(tcp.server_fd());
    disconnect();
  }
  // The slot the client had is free now (descriptor 0): nothing goes there.
  EXPECT_EQ(control_port_set_mode(kControlModeSendConfig, 0), 1);
  expect_idle();
  EXPECT_TRUE(logged("Control socket could not send the configuration"));
}

}  // namespace
