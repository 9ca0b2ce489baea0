// The command port's transport and server callbacks, without the codec
// thread: what the "vp_com_server" thread hands over and what the codec
// thread reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flight/at/atcmd.h"
#include "flight/state/kelvane_state.h"
#include "tests/flight/at/atcmd_loop.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

using atcmd_test::AtcmdLoop;

// Exercises the hand-over between the receive callback and the blocking read, then the server
// events, the sequence check and the codec's operations table. A delivery fills a single pending
// slot and a read empties it, so tests that look at the data deliver first and then call this
// helper. The slot, the last sequence number and the state record are shared by the whole process,
// which is why tests set the values they depend on and take what they deliver. The helper passes
// its room in through the length and gets the byte count back the same way; room must not exceed
// the 2048 bytes of the buffer.
std::string read_datagram(int32_t room) {
  std::vector<uint8_t> buffer(2048, 0);
  int32_t length = room;
  EXPECT_EQ(atcmd_read(buffer.data(), &length), kAtcodecReadDone);
  return std::string(buffer.begin(), buffer.begin() + std::max(length, 0));
}

class AtcmdTransportTest : public flash_test::FlashRootTest {};

TEST_F(AtcmdTransportTest, ADatagramNotYetTakenIsReplacedByTheNext) {
  AtcmdLoop::deliver("AT*POL=1,1,1,1,1,1\r");
  AtcmdLoop::deliver("AT*POL=2,2,2,2,2,2\r");
  EXPECT_EQ(read_datagram(kAtcodecReadChunk), "AT*POL=2,2,2,2,2,2\r");
}

TEST_F(AtcmdTransportTest, KeepsAtMostTheReceiveAreaOfADatagram) {
  std::string big(1500, 'x');
  // The repeating alphabet makes position visible: a copy that started at the wrong offset would
  // differ from the expected prefix, which a run of one letter would hide.
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  AtcmdLoop::deliver(big);
  // The room of 2048 is larger than the 1500 bytes sent, so a shorter result can only come from
  // the limit on the receiving side.
  EXPECT_EQ(read_datagram(2048), big.substr(0, kAtcmdReceiveSize));
}

TEST_F(AtcmdTransportTest, BytesBeyondTheReadAreDroppedNotKeptForLater) {
  AtcmdLoop::deliver(std::string(1000, 'a'));
  EXPECT_EQ(read_datagram(kAtcodecReadChunk), std::string(kAtcodecReadChunk, 'a'));
  AtcmdLoop::deliver("next");
  EXPECT_EQ(read_datagram(kAtcodecReadChunk), "next");
}

TEST_F(AtcmdTransportTest, AnEmptyOrMissingDatagramLeavesNothingPending) {
  int32_t zero = 0;
  const uint8_t byte = 'z';
  atcmd_server_receive(nullptr, &byte, &zero, 0);
  // Client, data and length are all null here, so the callback has to check its pointers before it
  // reads the length.
  atcmd_server_receive(nullptr, nullptr, nullptr, 0);
  AtcmdLoop::deliver("only");
  EXPECT_EQ(read_datagram(kAtcodecReadChunk), "only");
}

TEST_F(AtcmdTransportTest, AReadWaitsForTheNextDatagram) {
  std::string got;
  // The test does not depend on which thread gets there first: a delivery made before the read
  // stays pending, and one made after it wakes the reader. The string is read only after the join,
  // so the two threads never touch it at once.
  std::thread reader([&got] { got = read_datagram(kAtcodecReadChunk); });
  AtcmdLoop::deliver("AT*COMWDG=1\r");
  reader.join();
  EXPECT_EQ(got, "AT*COMWDG=1\r");
}

TEST_F(AtcmdTransportTest, AnyDatagramFeedsTheCommandWatchdog) {
  // Two ticks move the count off zero, so the 1 expected after the delivery shows that the
  // datagram restarted it. The content does not matter, since no codec has parsed it yet.
  kelvane_com_watchdog_tick();
  kelvane_com_watchdog_tick();
  AtcmdLoop::deliver("garbage");
  EXPECT_EQ(kelvane_com_watchdog_tick(), 1u);
  // Empties the slot, so that a later read in this process does not find this datagram.
  read_datagram(kAtcodecReadChunk);
}

TEST_F(AtcmdTransportTest, TheDescriptorIsAUdpServerOnPort5556) {
  vp_com_socket_t socket{};
  // Fills the descriptor with a non-zero pattern, so the zero and null fields checked below must
  // have been written by the configuration.
  std::memset(&socket, 0x5a, sizeof socket);
  atcmd_server_config(&socket);
  EXPECT_EQ(socket.role, kVpComServer);
  EXPECT_EQ(socket.type, kVpComUdp);
  EXPECT_EQ(socket.port, 5556);
  EXPECT_EQ(socket.backlog, 1);
  EXPECT_EQ(socket.event_callback, atcmd_server_event);
  EXPECT_EQ(socket.data_callback, atcmd_server_receive);
  EXPECT_EQ(socket.fd, 0);
  EXPECT_EQ(socket.closed, 0);
  EXPECT_EQ(socket.peer_address, 0u);
  EXPECT_EQ(socket.parent, nullptr);
  atcmd_server_config(nullptr);
}

TEST_F(AtcmdTransportTest, AConnectArmsTheTimeOutTakesTheListenerAndRestartsTheCount) {
  vp_com_socket_t listener{};
  atcmd_server_config(&listener);
  vp_com_socket_t client = listener;
  kelvane_state_record.com_server.timeout_armed = 0;
  // With 100 as the last number, 1 would be refused; it is accepted below only because the connect
  // has restarted the count.
  atcmd_set_last_seq(100);
  EXPECT_EQ(atcmd_server_event(&listener, &client, kVpComEventConnect, vp_com_udp_write), 0);
  EXPECT_EQ(kelvane_state_record.com_server.timeout_armed, 1);
  EXPECT_EQ(listener.closed, 1);
  EXPECT_EQ(atcmd_accept_seq(1), 1);
  EXPECT_NE(flash_test::trace_text().find("  Incoming connection on atcmd port (5556)\n"),
            std::string::npos)
      << flash_test::trace_text();

  EXPECT_EQ(atcmd_server_event(&listener, &client, kVpComEventDisconnect, vp_com_tcp_write), 0);
  EXPECT_EQ(listener.closed, 0);
  EXPECT_NE(flash_test::trace_text().find("  Disconnection from atcmd port (5556)\n"),
            std::string::npos);
  // Only a connect restarts the count.
  EXPECT_EQ(atcmd_accept_seq(1), 0);
}

struct SeqCase {
  uint32_t last;
  uint32_t seq;
  int32_t accepted;
};

// A number is accepted only if it is strictly greater than the last as an unsigned value. After
// 0x7FFFFFFF, 0x80000000 passes, though a signed comparison would see it as negative. There is no
// wrap-around: after 0xFFFFFFFF, 0 is refused.
TEST(AtcmdSequence, ComparesUnsigned) {
  const SeqCase cases[] = {
      {5, 5, 0},
      {5, 6, 1},
      {5, 4, 0},
      {0, 0, 0},
      {0, 1, 1},
      {0x7FFFFFFF, 0x80000000, 1},
      {0x80000000, 0x7FFFFFFF, 0},
      {0xFFFFFFFF, 0, 0},
      {0xFFFFFFFE, 0xFFFFFFFF, 1},
  };
  for (const SeqCase& c : cases) {
    atcmd_set_last_seq(c.last);
    EXPECT_EQ(atcmd_accept_seq(c.seq), c.accepted) << c.last << " then " << c.seq;
    // The last accepted number is the larger of the two.
    EXPECT_EQ(atcmd_accept_seq(std::max(c.last, c.seq)), 0);
  }
}

TEST_F(AtcmdTransportTest, TheOperationsFillTheirSlotsAndAnswerTheirCodes) {
  EXPECT_EQ(atcmd_ops.init, atcmd_init);
  EXPECT_EQ(atcmd_ops.shutdown, atcmd_shutdown);
  EXPECT_EQ(atcmd_ops.state, atcmd_state);
  EXPECT_EQ(atcmd_ops.open, atcmd_open);
  EXPECT_EQ(atcmd_ops.close, atcmd_close);
  EXPECT_EQ(atcmd_ops.write, atcmd_write);
  EXPECT_EQ(atcmd_ops.read, atcmd_read);
  EXPECT_EQ(atcmd_open(), 9);
  EXPECT_EQ(atcmd_close(), 11);
}

TEST_F(AtcmdTransportTest, InitMakesTheCodecReadyAndShutdownUndoesIt) {
  // Clears the flag first, since it lives in the shared state record and an earlier test may have
  // left it set.
  kelvane_state_set(STATE_ATCODEC_ON, 0);
  EXPECT_EQ(atcmd_state(), kAtcodecStateInactive);
  ASSERT_EQ(atcodec_init(&atcmd_ops), kAtcodecInitReady);
  EXPECT_NE(kelvane_state_test(STATE_ATCODEC_ON), 0);
  EXPECT_EQ(atcmd_state(), kAtcodecStateActive);
  EXPECT_EQ(atcodec_flush(), 0) << "nothing queued, codec ready";

  EXPECT_EQ(atcmd_shutdown(), kAtcodecShutdownDone);
  EXPECT_EQ(kelvane_state_test(STATE_ATCODEC_ON), 0);
  EXPECT_EQ(atcmd_state(), kAtcodecStateInactive);
  EXPECT_EQ(atcodec_flush(), 1) << "the codec is no longer ready";
}

int32_t no_handler(atcodec_buffer_t* /*args*/, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                   int32_t /*call_word*/) {
  return 0;
}

TEST_F(AtcmdTransportTest, AFailedRegistrationIsLoggedAndLeavesTheCodecNotReady) {
  // A prefix longer than the codec's trie takes.
  static const std::string too_long = std::string(1100, 'A') + "=%d\r";
  // The table and the long string are static so that the capture-less lambda below can name them
  // and still convert to a plain function pointer. The valid entry comes first, so that the
  // registration fails partway through.
  static const atcmd_command_t table[] = {{"AT*OK=%d\r", no_handler},
                                          {too_long.c_str(), no_handler}};
  // The initialisers are positional, so their order must follow the slots of the structure. Only
  // init differs from the real table.
  const atcodec_ops_t ops{[] { return atcmd_register(table, std::size(table)); },
                          atcmd_shutdown,
                          atcmd_state,
                          atcmd_open,
                          atcmd_close,
                          atcmd_write,
                          atcmd_read};
  kelvane_state_set(STATE_ATCODEC_ON, 0);
  EXPECT_EQ(atcodec_init(&ops), kAtcodecInitFailed);
  EXPECT_EQ(kelvane_state_test(STATE_ATCODEC_ON), 0);
  EXPECT_EQ(atcodec_flush(), 1) << "the codec must stay not ready";
  EXPECT_NE(flash_test::trace_text().find("  Error Add_Hashed \"AAAAAAAA"), std::string::npos)
      << flash_test::trace_text().substr(0, 200);
  // The first entry stays counted; the one that failed is not.
  EXPECT_EQ(atcmd_message_ids()->command_count, 1);
}

}  // namespace
