// The Wi-Fi link and the server as the flight program starts them, in a
// network namespace of the test's own where a veth pair's end named "ath0"
// stands for the wireless interface. The interface never carries traffic:
// clients speak to 127.0.0.1 inside the namespace, and IPv6 is off so that
// bringing "ath0" up sends nothing either.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "board/wireless.h"
#include "platform/com/com_config.h"
#include "platform/com/vp_com_server.h"
#include "tests/platform/com/com_test_support.h"

namespace {

using com_test::kind_t;

// Exercises the Wi-Fi link code and the server loop on real sockets and checks what the clients
// and the interface see afterwards. The suite prepares its namespace once and keeps a text naming
// the step that failed; SetUp reads it before each test to decide whether the test runs. The tests
// share ath0 and the configuration objects behind the com_config functions, so a test that puts an
// address on ath0 flushes it at the end. The server test records events in an app_t published
// through com_test::g_app and waits on their counts.
constexpr int32_t kNavdataPort = 5554;
constexpr int32_t kAtPort = 5556;
constexpr int32_t kControlPort = 5559;
constexpr int32_t kSilenceS = 2;
constexpr const char* kAircraftAddress = "192.168.1.17";

// Goes through the shell with all output discarded, so the exit status is the only result: true
// means the command ended with 0.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool write_sysctl(const char* path, const char* value) {
  std::ofstream file(path);
  file << value;
  return static_cast<bool>(file);
}

// The namespace is made once for the whole binary, before any thread.
std::string make_namespace() {
  if (geteuid() != 0) {
    return "needs root for a network namespace";
  }
  // Moves only the calling thread to the new namespace. Threads and child processes created later
  // inherit it, which is how the ip commands and the server thread come to see the same ath0.
  if (unshare(CLONE_NEWNET) != 0) {
    return "unshare(CLONE_NEWNET) failed";
  }
  // "all" acts on the interfaces that exist now and "default" on those created later, so this has
  // to come before ath0 is added.
  if (!write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1") ||
      !write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1")) {
    return "cannot turn IPv6 off";
  }
  if (!run("ip link set lo up") || !run("ip link add ath0 type veth peer name ath0peer")) {
    return "cannot make the veth pair (ip from iproute2)";
  }
  // An empty text means success; SetUp takes any other text as the reason not to run.
  return "";
}

class AircraftNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { problem_ = new std::string(make_namespace()); }
  static void TearDownTestSuite() { delete problem_; }

  void SetUp() override {
    if (!problem_->empty()) {
      // On a CI machine a namespace that cannot be made is a failure, so that these tests cannot
      // drop out unnoticed; elsewhere they are skipped with the reason.
      if (com_test::in_ci()) {
        FAIL() << *problem_;
      }
      GTEST_SKIP() << *problem_;
    }
  }

  static std::string* problem_;
};
std::string* AircraftNamespace::problem_ = nullptr;

// Reads the interface's wireless settings back through the board layer, into a record zeroed first
// so that a field left unfilled reads as zero.
wireless_config radio(const char* interface) {
  wireless_config info{};
  const int skfd = board_iw_sockets_open();
  board_iw_get_basic_config(skfd, interface, &info);
  close(skfd);
  return info;
}

TEST_F(AircraftNamespace, InterfaceAddressIsTheOneAth0Carries) {
  vp_com_wifi_config_t* config = com_config_wifi_interface();
  std::snprintf(config->address, sizeof config->address, "192.168.1.1");
  ASSERT_TRUE(run("ip addr flush dev ath0"));
  EXPECT_STREQ(com_config_wifi_interface()->address, "192.168.1.1");
  ASSERT_TRUE(run(std::string("ip addr add ") + kAircraftAddress + "/24 dev ath0"));
  EXPECT_STREQ(com_config_wifi_interface()->address, kAircraftAddress);
  ASSERT_TRUE(run("ip addr flush dev ath0"));
}

TEST_F(AircraftNamespace, FlightPortsTakeTheirClientAndDropItAfterTwoSecondsOfSilence) {
  std::array<vp_com_socket_t, 6> sockets{};
  com_test::set_listener(&sockets[0], kVpComUdp, kNavdataPort, 1);
  com_test::set_listener(&sockets[2], kVpComUdp, kAtPort, 1);
  com_test::set_listener(&sockets[5], kVpComTcp, kControlPort, 1);
  com_test::app_t app;
  app.listeners = sockets.data();
  app.policies[0] = {.busy = true};
  app.policies[2] = {.busy = true, .arms = true};
  app.policies[5] = {.busy = true};
  com_test::g_app = &app;

  com_test::set_network_name("quadrel_lumo");
  vp_com_server_t server = {0,
                            com_config_wifi_link(),
                            com_config_wifi_interface(),
                            com_config_wifi_connection(),
                            static_cast<int32_t>(sockets.size()),
                            sockets.data(),
                            0,
                            kSilenceS,
                            0};
  app.server = &server;
  // Readiness is initialised before the thread starts, so the wait below cannot meet a state that
  // is not yet set up.
  ASSERT_EQ(vp_com_server_ready_init(), 0);
  // Capture begins before the thread exists and ends after the join, so it holds everything the
  // server prints.
  testing::internal::CaptureStdout();
  std::thread thread(vp_com_server_thread, &server);
  ASSERT_EQ(vp_com_wait_server_ready(30000), 0);
  const wireless_config joined = radio("ath0");
  EXPECT_STREQ(joined.essid, "quadrel_lumo");
  EXPECT_EQ(joined.mode, IW_MODE_ADHOC);

  // Ready comes before the listeners open: the client repeats its first
  // datagram until the AT port answers it.
  const int client = com_test::udp_client();
  constexpr int kRetryMs = 100;
  // At most 300 rounds of 100 ms, about 30 s, since a datagram sent to a port nobody has opened
  // yet is simply lost.
  for (int i = 0; i < 300 && app.count(kind_t::data) == 0; ++i) {
    ASSERT_TRUE(com_test::send_datagram(client, kAtPort, "AT*COMWDG=1\r"));
    app.wait_for(kind_t::data, 1, kRetryMs);
  }
  ASSERT_TRUE(app.wait_for(kind_t::data, 1));
  ASSERT_TRUE(com_test::send_datagram(client, kNavdataPort, "\x01"));
  // Counts are cumulative: the AT client is the first connection, navdata the second, control the
  // third. Waiting for each before starting the next fixes the order that the indices below rely
  // on.
  ASSERT_TRUE(app.wait_for(kind_t::connect, 2));
  const int control = com_test::tcp_connect(kControlPort);
  ASSERT_GE(control, 0);
  // Taken after the last client action, so the silence measured from here is not stretched by the
  // earlier steps.
  const auto last_activity = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_for(kind_t::connect, 3));

  const auto connects = app.of(kind_t::connect);
  EXPECT_EQ(connects[0].listener, &sockets[2]);
  EXPECT_EQ(connects[1].listener, &sockets[0]);
  EXPECT_EQ(connects[2].listener, &sockets[5]);
  EXPECT_EQ(connects[2].write, vp_com_tcp_write);
  const auto at_data = app.of(kind_t::data, &sockets[2]);
  ASSERT_FALSE(at_data.empty());
  EXPECT_EQ(at_data[0].sender, com_test::loopback());
  EXPECT_EQ(at_data[0].data, "AT*COMWDG=1\r");
  EXPECT_EQ(at_data[0].client, connects[0].client);

  ASSERT_TRUE(app.wait_for(kind_t::disconnect, 3));
  // The third disconnect may come no sooner than 2 * 1000 - 100 = 1900 ms after the last activity;
  // the 100 ms absorb the gap between the server's clock reading and this one.
  EXPECT_GE(std::chrono::steady_clock::now() - last_activity,
            std::chrono::milliseconds(kSilenceS * 1000 - 100));
  // Starts at -1 so that a count never written cannot pass for the 0 of an orderly close.
  int count = -1;
  com_test::receive(control, 30000, &count);
  EXPECT_EQ(count, 0) << "the control client is closed at the time-out";

  // The server thread reads this flag, hence the atomic store. It is cleared before the datagram
  // goes out, so a loop woken by that datagram already finds 0.
  std::atomic_ref<int32_t>(server.running).store(0);
  com_test::send_datagram(client, kAtPort, "bye");
  thread.join();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Descriptors 1, 3 and 4 are all zero and cannot be opened.
  EXPECT_EQ(printed, " OK!\nSocket opening failed\nSocket opening failed\nSocket opening failed");
  close(control);
  close(client);
  // The app record is a local of this test, so the global pointer must not outlive it.
  com_test::g_app = nullptr;
}

TEST_F(AircraftNamespace, SecuredLinkConfiguresTheInterfaceAndTheKey) {
  // A copy, so the secure flag and the key set here stay out of the shared configuration.
  vp_com_wifi_config_t config = *com_config_wifi_interface();
  config.secure = 1;
  std::snprintf(config.address, sizeof config.address, "%s", kAircraftAddress);
  std::snprintf(config.key, sizeof config.key, "0123456789abcdef0123456789");
  EXPECT_EQ(vp_com_wifi_local_config(&config), 0);

  const wireless_config info = radio("ath0");
  // The 26 hexadecimal digits make 26 / 2 = 13 bytes: the first pair "01" gives 0x01 and the last
  // pair "89" gives 0x89.
  EXPECT_EQ(info.key_size, 13);
  EXPECT_EQ(info.key_flags, kVpComWifiKeyRestricted);
  EXPECT_EQ(info.key[0], 0x01);
  EXPECT_EQ(info.key[12], 0x89);
  EXPECT_EQ(info.essid_on, 0);
  EXPECT_STREQ(info.essid, "");
  EXPECT_STREQ(com_config_wifi_interface()->address, kAircraftAddress);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq flags = vp_com_interface_request("ath0");
  ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &flags), 0);
  EXPECT_NE(flags.ifr_flags & IFF_UP, 0);
  close(s);

  // A text that is no key is refused, not sent as a key of some size.
  std::snprintf(config.key, sizeof config.key, "not a key");
  EXPECT_EQ(vp_com_wifi_local_config(&config), -1);
  // The refused text must leave the earlier key in force, still 13 bytes long.
  EXPECT_EQ(radio("ath0").key_size, 13);
  ASSERT_TRUE(run("ip link set ath0 down"));
  ASSERT_TRUE(run("ip addr flush dev ath0"));
}

}  // namespace
