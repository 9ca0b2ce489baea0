// What the control port's tests share: a clean board root with the
// program's configuration bound, the log texts of each test, and a TCP
// connection over the loopback interface.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "board/sim/sim_device.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "platform/config/config_store.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/main/emergency/log_probe.h"
#include "tests/platform/flash/flash_test_support.h"

namespace control_port_test {

// Sensor firmware without the ultrasound rate command: binding the record
// then never waits for a sensor link that these tests do not open.
inline constexpr int32_t kFirmwareWithoutRateCommand = 0x40002;

class BoundConfigTest : public flash_test::FlashRootTest {
 protected:
  void SetUp() override {
    FlashRootTest::SetUp();
    ASSERT_EQ(syslog_init(), 0);
    config_record = kConfigRecordDefaults;
    config_record.pic_version = kFirmwareWithoutRateCommand;
    ASSERT_EQ(config_init(0), 0);
    ASSERT_EQ(config_bind_record(&config_record), 0);
    kelvane_state_record.kelvane_state = 0;
    ui_set_lock(0);
    sim::clear_recorded_commands();
    probe_.emplace();
  }
  void TearDown() override {
    probe_.reset();
    FlashRootTest::TearDown();
  }

  std::vector<std::string> logged() const { return probe_->lines(); }
  bool logged(const std::string& text) const {
    const std::vector<std::string> lines = logged();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

 private:
  std::optional<log_probe::Scope> probe_;
};

// Both ends of one TCP connection on 127.0.0.1; closed with the object.
class LoopbackConnection {
 public:
  static constexpr int kReadPatienceS = 60;

  LoopbackConnection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
      if (listener >= 0) {
        ::close(listener);
      }
      return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A reply that never comes fails the test instead of hanging it.
    timeval patience{kReadPatienceS, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "no loopback connection";
    }
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~LoopbackConnection() {
    close_client();
    if (server_ >= 0) {
      ::close(server_);
    }
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  int server_fd() const { return server_; }
  void close_client() {
    if (client_ >= 0) {
      ::close(client_);
      client_ = -1;
    }
  }
  // What the client reads up to and including the first zero byte (or the
  // end of the stream).
  std::string read_until_zero() {
    std::string text;
    char byte = 0;
    while (::recv(client_, &byte, 1, 0) == 1) {
      text.push_back(byte);
      if (byte == 0) {
        break;
      }
    }
    return text;
  }

 private:
  int server_ = -1;
  int client_ = -1;
};

}  // namespace control_port_test
