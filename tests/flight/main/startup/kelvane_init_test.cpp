// The start-up's record of the communication server and the start block.
#include "flight/main/startup/kelvane_init.h"

#include <gtest/gtest.h>

#include <string>

#include "flight/main/startup/start_info.h"
#include "flight/state/kelvane_state.h"

namespace {

bool all_zero(const vp_com_socket_t& socket) {
  // The comparison goes over raw bytes, so padding between the fields counts as well and must be
  // zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&socket);
  for (size_t i = 0; i < sizeof socket; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(KelvaneInit, FillsTheServerRecordAndItsSocketTable) {
  kelvane_com_init();
  const vp_com_server_t& server = kelvane_state_record.com_server;
  EXPECT_NE(server.link, nullptr);
  EXPECT_NE(server.local_config, nullptr);
  EXPECT_NE(server.connection, nullptr);
  // The server record must point at the shared socket table itself, so the slots examined below
  // are the ones the server uses.
  EXPECT_EQ(server.socket_count, kKelvaneSocketCount);
  EXPECT_EQ(server.sockets, kelvane_com_sockets);
  EXPECT_EQ(server.timeout_armed, 0);
  EXPECT_EQ(server.timeout_s, 2);
  EXPECT_EQ(server.timeout_us, 0);

  struct listener_t {
    int32_t slot;
    int32_t type;
    int32_t port;
  };
  // Slots 0, 2 and 5 are the listeners, two on UDP and one on TCP. The slot number is part of the
  // expectation, because a right port in a wrong slot fails.
  for (const listener_t& l : {listener_t{0, kVpComUdp, 5554}, listener_t{2, kVpComUdp, 5556},
                              listener_t{5, kVpComTcp, 5559}}) {
    const vp_com_socket_t& s = kelvane_com_sockets[l.slot];
    EXPECT_EQ(s.role, kVpComServer) << "slot " << l.slot;
    EXPECT_EQ(s.type, l.type) << "slot " << l.slot;
    EXPECT_EQ(s.port, l.port) << "slot " << l.slot;
    EXPECT_NE(s.data_callback, nullptr) << "slot " << l.slot;
  }
  // The slots between the listeners must stay untouched, down to their last byte.
  for (int32_t slot : {1, 3, 4}) {
    EXPECT_TRUE(all_zero(kelvane_com_sockets[slot])) << "slot " << slot;
  }
}

TEST(KelvaneStartInfo, PrintsOneBlockBetweenBlankLines) {
  // The test's namespace has no "ath0": the address reads as zeros.
  testing::internal::CaptureStdout();
  kelvane_print_start_info_version(kelvane_version_t{1, 0, 4}, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Three newlines are cut from each end, hence the 6. An output shorter than three characters
  // makes substr throw, which fails the test.
  const std::string block = out.substr(3, out.size() - 6);
  EXPECT_EQ(out.substr(0, 3), "\n\n\n");
  EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n");
  // rfind with position 0 can match only at the start, so this is a prefix test. The address value
  // itself is not compared: the prefix ends at its opening quote and the next check begins after
  // it.
  EXPECT_EQ(block.rfind("<starting info>Version=\"Quadrel 1.0.4\" WIFI=\"NOK\" AddrMAC=\"", 0), 0u)
      << block;
  EXPECT_NE(block.find(" PICVersion=\"4.48\" Motor1Version=\"0.0\" Motor2Version=\"0.0\""
                       " Motor3Version=\"0.0\" Motor4Version=\"0.0\"</starting info>"),
            std::string::npos)
      << block;
}

}  // namespace
