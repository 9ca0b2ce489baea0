// The Wi-Fi back-end against the board's radio. The loopback interface
// stands for the wireless one here: it exists everywhere, and joining or
// leaving a network never touches its addresses.
#include "platform/com/vp_com_wifi.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "board/wireless.h"
#include "platform/com/com_config.h"
#include "platform/com/vp_com.h"
#include "tests/platform/com/com_test_support.h"

namespace {

constexpr const char* kInterface = "lo";

// Reads the radio's state straight from the board, past the link under test, so the tests compare
// what really arrived there with what the link claims.
wireless_config radio(const char* interface = kInterface) {
  wireless_config info{};
  const int skfd = board_iw_sockets_open();
  board_iw_get_basic_config(skfd, interface, &info);
  close(skfd);
  return info;
}

// Puts the radio in a known state without going through the link. An empty name switches the
// network off: "" gives essid_on 0, while "keep" gives 1.
void tune_radio(const char* name, int mode) {
  wireless_config info{};
  info.has_mode = 1;
  info.mode = mode;
  info.has_essid = 1;
  info.essid_on = name[0] != '\0' ? 1 : 0;
  std::snprintf(info.essid, sizeof info.essid, "%s", name);
  info.has_key = 1;
  info.key_flags = kVpComWifiKeyDisabled;
  const int skfd = board_iw_sockets_open();
  ASSERT_EQ(board_iw_set_basic_config(skfd, kInterface, &info), 0);
  close(skfd);
}

// The tests change config_ or the radio first and then call bring_up(), since the link is given
// its configuration there. The radio's state outlives a test, which is why SetUp() resets it.
class WifiLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // No network and managed mode. The ad-hoc mode seen after a default start can then only come
    // from the link.
    tune_radio("", IW_MODE_INFRA);
    link_.type = kVpComWifi;
    // A copy, so that changing the interface name here leaves the shared default record as it was.
    config_ = *com_config_wifi_interface();
    std::snprintf(config_.interface, sizeof config_.interface, "%s", kInterface);
    std::snprintf(connection_.network_name, sizeof connection_.network_name, "quadrel_lumo");
  }

  void TearDown() override { vp_com_shutdown(&link_); }

  // The server thread's start of the link; returns the connect result and
  // what it printed.
  int bring_up(std::string* printed) {
    // These are EXPECT checks because gtest allows ASSERT only in functions that return void.
    EXPECT_EQ(vp_com_init(&link_), kVpComOk);
    EXPECT_EQ(vp_com_local_config(&link_, &config_), 0);
    // The capture covers the connect call alone, so the texts compared in the tests are what
    // connecting prints.
    testing::internal::CaptureStdout();
    const int result = vp_com_connect(&link_, &connection_, 1);
    *printed = testing::internal::GetCapturedStdout();
    return result;
  }

  vp_com_t link_{};
  vp_com_wifi_config_t config_{};
  vp_com_wifi_connection_t connection_{};
};

TEST_F(WifiLink, JoinsTheConfiguredNetworkInAdHocMode) {
  std::string printed;
  EXPECT_EQ(bring_up(&printed), 0);
  EXPECT_EQ(printed, " OK!");
  EXPECT_EQ(connection_.up, 1);
  const wireless_config info = radio();
  EXPECT_STREQ(info.essid, "quadrel_lumo");
  EXPECT_EQ(info.essid_on, 1);
  // The default record has infrastructure at 0, which selects ad-hoc mode.
  EXPECT_EQ(info.mode, IW_MODE_ADHOC);
}

TEST_F(WifiLink, InfrastructureSelectsManagedMode) {
  config_.infrastructure = 1;
  // SetUp() leaves the radio in managed mode already, so it is moved away first. Otherwise the
  // check below would pass without any write.
  tune_radio("", IW_MODE_ADHOC);
  std::string printed;
  EXPECT_EQ(bring_up(&printed), 0);
  EXPECT_EQ(radio().mode, IW_MODE_INFRA);
}

TEST_F(WifiLink, NetworkAlreadyJoinedIsLeftAlone) {
  // Master mode is neither of the two modes the link chooses between, so any write of the mode
  // would show.
  tune_radio("quadrel_lumo", IW_MODE_MASTER);
  std::string printed;
  EXPECT_EQ(bring_up(&printed), 0);
  EXPECT_EQ(printed, " OK!");
  // No write at all: not even the mode changed.
  EXPECT_EQ(radio().mode, IW_MODE_MASTER);
}

TEST_F(WifiLink, MissingRadioFails) {
  std::snprintf(config_.interface, sizeof config_.interface, "nosuch0");
  std::string printed;
  // Initialising and configuring still succeed with an unknown interface; the failure comes out of
  // the connect step, which then leaves no connection attached to the link.
  EXPECT_EQ(bring_up(&printed), -1);
  EXPECT_EQ(printed, " FAILED!");
  EXPECT_EQ(connection_.up, 0);
  EXPECT_EQ(link_.connection, nullptr);
}

TEST_F(WifiLink, NameOfThirtyTwoCharactersIsJoinedWhole) {
  // 26 letters and 6 digits, the longest network name Wi-Fi allows. The field needs one more byte
  // for the terminator, and a field of 32 would lose the last character.
  const char* name = "abcdefghijklmnopqrstuvwxyz012345";
  ASSERT_EQ(std::strlen(name), 32u);
  com_test::set_network_name(name);
  // Taken from the shared record after the change, so the name passes through the configuration on
  // its way to the radio.
  connection_ = *com_config_wifi_connection();
  EXPECT_STREQ(connection_.network_name, name);
  std::string printed;
  EXPECT_EQ(bring_up(&printed), 0);
  EXPECT_STREQ(radio().essid, name);
  // The record is shared by the whole process, and the test of the defaults expects this name in
  // it.
  com_test::set_network_name("quadrel_lumo");
}

TEST_F(WifiLink, DisconnectLeavesTheNetwork) {
  std::string printed;
  ASSERT_EQ(bring_up(&printed), 0);
  EXPECT_EQ(vp_com_disconnect(&link_), 0);
  EXPECT_EQ(connection_.up, 0);
  const wireless_config info = radio();
  // Leaving clears the name as well as the flag, so a later connect won't take the network for one
  // already joined.
  EXPECT_STREQ(info.essid, "");
  EXPECT_EQ(info.essid_on, 0);
}

TEST_F(WifiLink, UnsecuredLocalConfigurationTouchesNothing) {
  tune_radio("keep", IW_MODE_ADHOC);
  // With secure at 0 the local configuration succeeds without writing to the radio. A null
  // configuration is accepted in the same way.
  config_.secure = 0;
  EXPECT_EQ(vp_com_wifi_local_config(&config_), 0);
  EXPECT_EQ(vp_com_wifi_local_config(nullptr), 0);
  EXPECT_STREQ(radio().essid, "keep");
}

TEST(WifiAddresses, AddressAlreadyCarriedIsNotWritten) {
  // The socket carries no data; it is only the handle that interface requests need.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  // Without the rights to change an address, only "no write" succeeds.
  EXPECT_EQ(vp_com_interface_set_address(s, "lo", SIOCSIFADDR, "127.0.0.1"), 0);
  // Text that isn't an IPv4 address fails, so it is not mistaken for an address that needs no
  // write.
  EXPECT_EQ(vp_com_interface_set_address(s, "lo", SIOCSIFADDR, "not an address"), -1);
  close(s);
}

// These operations report success even for null arguments, so they can be called with no link set
// up.
TEST(WifiOperations, AdapterLookupAndQuerySucceed) {
  EXPECT_EQ(vp_com_wifi_network_adapter_lookup(nullptr), kVpComOk);
  int32_t out = 5;
  EXPECT_EQ(vp_com_wifi_query(nullptr, &out), kVpComOk);
  EXPECT_EQ(vp_com_wifi_inquire(nullptr, nullptr, nullptr), kVpComOk);
}

TEST(LinkDefaults, RecordsHoldTheBoardDefaults) {
  EXPECT_EQ(com_config_wifi_link()->type, kVpComWifi);
  const vp_com_wifi_config_t* wifi = com_config_wifi_interface();
  EXPECT_STREQ(wifi->interface, "ath0");
  EXPECT_STREQ(wifi->netmask, "255.255.255.0");
  EXPECT_STREQ(wifi->broadcast, "192.168.1.255");
  EXPECT_EQ(wifi->secure, 0);
  EXPECT_EQ(wifi->infrastructure, 0);
  EXPECT_STREQ(wifi->key, "");
  EXPECT_STREQ(com_config_wifi_connection()->network_name, "quadrel_lumo");

  EXPECT_EQ(com_config_serial_link()->type, kVpComSerial);
  // Holds what differs between the three serial records: the device, and whether reads block,
  // which is set for the first port alone. Speeds and synchronisation are the same for each and
  // are checked in the loop.
  struct row {
    vp_com_serial_config_t* config;
    const char* device;
    int32_t blocking;
  };
  for (const row& r : {row{com_config_serial_pa0(), "/dev/ttyPA0", 1},
                       row{com_config_serial_pa1(), "/dev/ttyPA1", 0},
                       row{com_config_serial_pa2(), "/dev/ttyPA2", 0}}) {
    EXPECT_STREQ(r.config->device, r.device);
    // The termios speed constants are unsigned, while the record keeps a signed 32-bit field.
    EXPECT_EQ(r.config->speed, static_cast<int32_t>(B115200));
    EXPECT_EQ(r.config->sync_speed, static_cast<int32_t>(B460800));
    EXPECT_EQ(r.config->sync, 1);
    EXPECT_EQ(r.config->synced, 0);
    EXPECT_EQ(r.config->blocking, r.blocking);
  }
  EXPECT_EQ(*com_config_serial_state_pa1(), 0);
}

TEST(LinkDefaults, SocketSetUp) {
  vp_com_socket_t socket{};
  // A leftover value, so that the 0 expected below shows that the set-up overwrites the field. The
  // type is not an argument: the set-up chooses TCP itself.
  socket.fd = 12;
  EXPECT_EQ(com_socket_init(&socket, kVpComServer, 5559), 0);
  EXPECT_EQ(socket.type, kVpComTcp);
  EXPECT_EQ(socket.port, 5559);
  EXPECT_EQ(socket.fd, 0);
  // Clearing takes the type back to 0 but still stores the role it is given.
  EXPECT_EQ(com_socket_clear(&socket, kVpComClient), 0);
  EXPECT_EQ(socket.type, 0);
  EXPECT_EQ(socket.role, kVpComClient);
}

}  // namespace
