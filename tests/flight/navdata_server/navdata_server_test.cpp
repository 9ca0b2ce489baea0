// The navdata port and sender: who gets the packets, what they carry, and
// what happens when the socket cannot take one.
#include "flight/navdata_server/navdata_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "tests/flight/main/emergency/log_probe.h"
#include "tests/flight/navdata_server/navdata_loopback.h"

namespace {

using navdata_test::Bytes;
using navdata_test::g_writes;
using navdata_test::kClientA;
using navdata_test::kClientB;
using navdata_test::kQuietMs;
using navdata_test::Loopback;
using navdata_test::word_at;

// 16 header bytes plus the 8 of the checksum option, as the bootstrap test spells out byte by
// byte.
constexpr size_t kBootstrapSize = 24;
constexpr size_t kDemoSize = 292;
constexpr size_t kFullSize = 1192;
constexpr size_t kVisionCountOffset = 28;  // in option 13

// Matches a whole logged line; where the end of the text varies from run to run, has_line_starting
// is the one to use.
bool has_line(const log_probe::Scope& log, const std::string& text) {
  for (const std::string& line : log.lines()) {
    if (line == text) {
      return true;
    }
  }
  return false;
}

bool has_line_starting(const log_probe::Scope& log, const std::string& head) {
  for (const std::string& line : log.lines()) {
    // With a start position of 0, rfind can match at the head of the line alone, so this is a
    // prefix test.
    if (line.rfind(head, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Gives the same word to the state record and to navdata, so a test starts with the two in
// agreement.
void set_state(uint32_t bits) {
  kelvane_state_record.kelvane_state = bits;
  navdata_set_state(bits);
}

// The checksum option closes the packet and holds the byte sum before it.
void expect_well_formed(const Bytes& packet) {
  // Fatal, because a shorter packet would wrap the unsigned subtraction below and send word_at out
  // of bounds. It leaves this helper, not the calling test.
  ASSERT_GE(packet.size(), kNavdataHeaderSize + kNavdataChecksumSize);
  EXPECT_EQ(word_at(packet, 0), kNavdataMagic);
  const size_t tail = packet.size() - kNavdataChecksumSize;
  // Read low byte first, the bytes FF FF 08 00 are id 0xFFFF in the low half and the option's
  // length, 8, in the high half.
  EXPECT_EQ(word_at(packet, tail), 0x0008FFFFu);
  EXPECT_EQ(word_at(packet, tail + 4), navdata_checksum(packet.data(), tail));
}

// Sender tests over real loopback sockets. net_ is built before SetUp and destroyed after
// TearDown, and its destructor sends the disconnect event for a slot still in use, so no client
// stays registered for the next test.
class NavdataServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.ready()) << "no loopback port pair could be bound";
    ASSERT_EQ(navdata_init(), 0);
    set_state(0);
    // The counter is shared by the whole process, so it has to start from zero for each test.
    g_writes.store(0);
    log_ = std::make_unique<log_probe::Scope>();
  }
  void TearDown() override {
    // The log scope ends before net_ is destroyed, so it is gone when the destructor drops the
    // client.
    log_.reset();
    set_state(0);
  }

  Loopback net_;
  std::unique_ptr<log_probe::Scope> log_;
};

TEST(NavdataServerConfig, DescribesAUdpServerOnItsPortWithItsCallbacks) {
  vp_com_socket_t socket{};
  // Stale values that the configuration must overwrite: a socket zeroed beforehand could not show
  // that fd and closed are reset.
  socket.fd = 9;
  socket.closed = 1;
  navdata_server_config(&socket);
  EXPECT_EQ(socket.role, kVpComServer);
  EXPECT_EQ(socket.type, kVpComUdp);
  EXPECT_EQ(socket.port, 5554);
  EXPECT_EQ(socket.backlog, 1);
  EXPECT_EQ(socket.event_callback, navdata_server_select);
  EXPECT_EQ(socket.data_callback, navdata_server_receive);
  // Since the configuration resets fd and sets the port to 5554, Loopback puts in its own port and
  // descriptor after this call, not before.
  EXPECT_EQ(socket.fd, 0);
  EXPECT_EQ(socket.closed, 0);
  EXPECT_EQ(socket.peer_address, 0u);
  EXPECT_EQ(socket.address_text[0], '\0');
}

TEST_F(NavdataServer, SendsNothingUntilADatagramArrivesThenToItsSenderAtThePort) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(navdata_send(), 0);
  }
  EXPECT_EQ(g_writes.load(), 0);
  // Calls without a client use up no sequence numbers: the count is 1 after navdata_init and still
  // 1 after three of them.
  EXPECT_EQ(navdata_get_sequence(), 1u);
  EXPECT_TRUE(net_.receive(kClientA, kQuietMs).empty());

  ASSERT_TRUE(net_.connect(kClientA));
  EXPECT_TRUE(has_line(*log_, "Incoming connection on navdata port (5554)"));
  // The connect event comes before the datagram itself, so the first one
  // finds a client registered with the listener's unset destination.
  EXPECT_TRUE(has_line(*log_,
                       "127.0.0.2 connected to navdata (navdata is already open for "
                       "0.0.0.0)"));
  // The datagram came from another port: the packet still goes to the
  // listener's port on the sender's address.
  EXPECT_EQ(navdata_send(), kVpComOk);
  const Bytes packet = net_.receive(kClientA);
  // Fatal, because receive gives an empty packet on a time-out and word_at does not check its
  // offset.
  ASSERT_EQ(packet.size(), kFullSize);
  // The sender steps the count before it fills the packet, so a count of 1 goes out as 2.
  EXPECT_EQ(word_at(packet, 8), 2u) << "the first packet sent is the first received";
  EXPECT_EQ(g_writes.load(), 1);
}

TEST_F(NavdataServer, ConnectMarksTheListenerBusyAndTheSocketNonBlocking) {
  // The descriptor starts out blocking, which proves that the flag found later was set by the
  // connect event.
  ASSERT_EQ(::fcntl(net_.server_fd(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(net_.connect());
  EXPECT_EQ(net_.listener().closed, 1);
  EXPECT_NE(::fcntl(net_.server_fd(), F_GETFL) & O_NONBLOCK, 0)
      << "a full send buffer must not hold the Navdata thread";
  // A second datagram reaches the same slot.
  ASSERT_TRUE(net_.connect());
  // The slot is in use, so no second connect event comes; the line now names the destination that
  // the first datagram set.
  EXPECT_TRUE(has_line(*log_,
                       "127.0.0.2 connected to navdata (navdata is already open for "
                       "127.0.0.2)"));
}

TEST_F(NavdataServer, BootstrapPacketIsTheHeaderAndTheChecksum) {
  // The watchdog bit holds the sequence at 1, which makes every byte of the packet predictable.
  const uint32_t state = STATE_NAVDATA_BOOTSTRAP | STATE_COM_WATCHDOG | STATE_ACQ_ON;
  set_state(state);
  navdata_set_vision_flags(0.0f, 0.0f, 0.0f, 1, 0);
  ASSERT_TRUE(net_.connect());
  ASSERT_EQ(navdata_send(), kVpComOk);
  const Bytes packet = net_.receive();
  ASSERT_EQ(packet.size(), kBootstrapSize);

  // Built by hand, without word_at or navdata_checksum, so that an error in either cannot hide
  // itself. The magic 0x55667788 goes out low byte first.
  Bytes expected = {0x88, 0x77, 0x66, 0x55};
  for (int shift = 0; shift < 32; shift += 8) {
    expected.push_back(static_cast<uint8_t>(state >> shift));
  }
  // Sequence 1, vision word 1, then the checksum option's id 0xFFFF and length 8.
  expected.insert(expected.end(), {1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0x08, 0x00});
  uint32_t sum = 0;
  // The sum stops after the 16 header bytes, although expected already holds 20: the option's own
  // id and length do not count. The magic gives 442, the two ones 2, and the state bytes the rest.
  for (size_t i = 0; i < kNavdataHeaderSize; ++i) {
    sum += expected[i];
  }
  for (int shift = 0; shift < 32; shift += 8) {
    expected.push_back(static_cast<uint8_t>(sum >> shift));
  }
  EXPECT_EQ(packet, expected);
}

struct mode_case_t {
  const char* name;
  uint32_t state;
  size_t size;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const mode_case_t& row, std::ostream* out) {
  *out << row.name;
}

class NavdataServerModes : public NavdataServer,
                           public ::testing::WithParamInterface<mode_case_t> {};

TEST_P(NavdataServerModes, SendsThePacketOfTheModeInOneDatagram) {
  set_state(GetParam().state);
  ASSERT_TRUE(net_.connect());
  ASSERT_EQ(navdata_send(), kVpComOk);
  const Bytes packet = net_.receive();
  EXPECT_EQ(packet.size(), GetParam().size);
  expect_well_formed(packet);
  EXPECT_EQ(g_writes.load(), 1);
}

// The bootstrap bit wins over the demo bit: with both set the packet has 24 bytes, not 292. With
// neither set the full packet goes out.
INSTANTIATE_TEST_SUITE_P(
    Modes, NavdataServerModes,
    ::testing::Values(mode_case_t{"Bootstrap", STATE_NAVDATA_BOOTSTRAP, kBootstrapSize},
                      mode_case_t{"BootstrapBeforeDemo",
                                  STATE_NAVDATA_BOOTSTRAP | STATE_NAVDATA_DEMO, kBootstrapSize},
                      mode_case_t{"Demo", STATE_NAVDATA_DEMO, kDemoSize},
                      mode_case_t{"Full", 0, kFullSize}),
    [](const ::testing::TestParamInfo<mode_case_t>& row) { return row.param.name; });

TEST_F(NavdataServer, SequenceStaysAtOneWhileTheWatchdogBitIsSetThenCounts) {
  ASSERT_TRUE(net_.connect());
  kelvane_state_set(STATE_COM_WATCHDOG, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(navdata_send(), kVpComOk);
    const Bytes packet = net_.receive();
    ASSERT_EQ(packet.size(), kFullSize);
    EXPECT_EQ(word_at(packet, 8), 1u);
  }
  kelvane_state_set(STATE_COM_WATCHDOG, 0);
  // Counting resumes from the held 1, so the first packet after the bit clears carries 2.
  for (uint32_t expected = 2; expected <= 4; ++expected) {
    ASSERT_EQ(navdata_send(), kVpComOk);
    const Bytes packet = net_.receive();
    ASSERT_EQ(packet.size(), kFullSize);
    EXPECT_EQ(word_at(packet, 8), expected);
  }
}

TEST_F(NavdataServer, VisionFrameCountGoesOutOnceThenIsCleared) {
  ASSERT_TRUE(net_.connect());
  navdata_set_vision_word(7);
  // The first send takes the 7 and clears it, so the second packet carries 0 without another call
  // to the setter.
  for (uint32_t expected : {7u, 0u}) {
    ASSERT_EQ(navdata_send(), kVpComOk);
    const Bytes packet = net_.receive();
    ASSERT_EQ(packet.size(), kFullSize);
    // The search starts past the header, at the first option, and gives a pointer into the packet
    // itself.
    const uint8_t* option = navdata_find_option(packet.data() + kNavdataHeaderSize,
                                                packet.size() - kNavdataHeaderSize, 13);
    ASSERT_NE(option, nullptr);
    // word_at takes an offset from the packet's start, so the pointer is turned back into one
    // before the field's offset is added.
    const size_t at = static_cast<size_t>(option - packet.data()) + kVisionCountOffset;
    EXPECT_EQ(word_at(packet, at), expected);
  }
}

// There is one destination at a time. The second datagram goes to the slot already connected, and
// its data callback moves the destination without a new connect event.
TEST_F(NavdataServer, DatagramFromASecondAddressMovesTheDestination) {
  ASSERT_TRUE(net_.connect(kClientA));
  ASSERT_TRUE(net_.connect(kClientB));
  EXPECT_TRUE(has_line(*log_,
                       "127.0.0.3 connected to navdata (navdata is already open for "
                       "127.0.0.2)"));
  ASSERT_EQ(navdata_send(), kVpComOk);
  EXPECT_EQ(net_.receive(kClientB).size(), kFullSize);
  // Checked after the other client has its packet, so the send is known to be over and a short
  // wait is enough.
  EXPECT_TRUE(net_.receive(kClientA, kQuietMs).empty());
}

TEST_F(NavdataServer, DisconnectStopsTheSendsAndFreesTheListener) {
  ASSERT_TRUE(net_.connect());
  net_.drop();
  // The connect event set this to 1; back at 0, the listener can take a client again.
  EXPECT_EQ(net_.listener().closed, 0);
  EXPECT_TRUE(has_line(*log_, "Disconnection from navdata port (5554)"));
  EXPECT_EQ(navdata_send(), 0);
  EXPECT_EQ(g_writes.load(), 0);
  EXPECT_TRUE(net_.receive(kClientA, kQuietMs).empty());
  // The client comes back by sending again.
  ASSERT_TRUE(net_.connect());
  ASSERT_EQ(navdata_send(), kVpComOk);
  EXPECT_EQ(net_.receive().size(), kFullSize);
}

TEST_F(NavdataServer, DatagramWithoutAClientOnlySetsItsSlot) {
  vp_com_socket_t slot = net_.listener();
  // No connect event came first, so no client is registered. The null buffer and length show that
  // the callback works from the sender's address alone.
  EXPECT_EQ(navdata_server_receive(&slot, nullptr, nullptr, navdata_test::address(kClientB)), 0);
  EXPECT_TRUE(has_line(*log_, "127.0.0.3 connected to navdata (navdata is closed)"));
  EXPECT_EQ(slot.peer_address, navdata_test::address(kClientB));
  // An address in the slot is not enough to send: the sender needs the client that a connect event
  // registers.
  EXPECT_EQ(navdata_send(), 0);
}

TEST_F(NavdataServer, UnknownEventIsLoggedAndChangesNothing) {
  EXPECT_EQ(navdata_server_select(&net_.listener(), &net_.slot(), 7, vp_com_udp_write), 0);
  EXPECT_TRUE(has_line(*log_, "navdata_server_select bad state (7)"));
  EXPECT_EQ(net_.listener().closed, 0);
  EXPECT_EQ(navdata_send(), 0);
}

TEST_F(NavdataServer, ASecondWithoutSendIsLogged) {
  ASSERT_TRUE(net_.connect());
  // The connection counts as the last send.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(navdata_send(), kVpComOk);
  // The measured delta differs from run to run, so the test compares the fixed head of the line.
  EXPECT_TRUE(has_line_starting(*log_, "Navdata Watchdog (delta = "));
}

// The socket's write function, faked: what it moves and what it answers.
struct write_case_t {
  const char* name;
  int32_t moved_divisor;  // moves size / divisor bytes; 0 moves nothing
  int result;
};

void PrintTo(const write_case_t& row, std::ostream* out) {
  *out << row.name;
}

struct fake_write_t {
  int calls = 0;
  std::vector<int32_t> asked;
  write_case_t behaviour{};
};
// Global because a write function has no parameter through which a test could hand it this record.
fake_write_t g_fake;

// A sender that repeats the write for what is left gets a failure after a
// while, so that the fault shows as a count instead of a hang.
constexpr int kSpinLimit = 100;

int fake_write(vp_com_socket_t* /*socket*/, const uint8_t* /*buffer*/, int32_t* length) {
  // Calls past the limit fail before they are recorded, so asked holds at most 100 lengths.
  if (++g_fake.calls > kSpinLimit) {
    return -1;
  }
  // Recorded first, because the next line replaces the requested length with the length moved:
  // 1192 becomes 596 for a divisor of 2.
  g_fake.asked.push_back(*length);
  *length = g_fake.behaviour.moved_divisor == 0 ? 0 : *length / g_fake.behaviour.moved_divisor;
  return g_fake.behaviour.result;
}

// Drives the sender without a network: the fixture raises the connect event itself and registers
// fake_write as the client's write function.
class NavdataSenderWrites : public ::testing::TestWithParam<write_case_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(navdata_init(), 0);
    set_state(0);
    // A fresh record per row, since the call count and the lengths would otherwise carry over from
    // the row before.
    g_fake = fake_write_t{};
    g_fake.behaviour = GetParam();
    navdata_server_config(&listener_);
    slot_ = listener_;
    // No datagram follows, so the slot's destination stays unset; the sender calls the write
    // function all the same.
    ASSERT_EQ(navdata_server_select(&listener_, &slot_, kVpComEventConnect, fake_write), 0);
  }
  void TearDown() override {
    // Unregisters the client before slot_ is destroyed with the fixture.
    navdata_server_select(&listener_, &slot_, kVpComEventDisconnect, vp_com_tcp_write);
  }

  vp_com_socket_t listener_{};
  vp_com_socket_t slot_{};
};

// A full buffer (nothing moved) or a short write drops the packet: one write
// per packet, never a second datagram with the rest, never a spin.
TEST_P(NavdataSenderWrites, OneWritePerPacketWhateverTheSocketTakes) {
  for (int packet = 1; packet <= 3; ++packet) {
    // The write function's answer comes back unchanged, so a short write that answers kVpComOk
    // counts as a success.
    EXPECT_EQ(navdata_send(), GetParam().result);
    EXPECT_EQ(g_fake.calls, packet);
  }
  // Each request is for all 1192 bytes. A sender that retried after a short write would have asked
  // for the remaining 596.
  EXPECT_EQ(g_fake.asked, std::vector<int32_t>(3, static_cast<int32_t>(kFullSize)));
  // The count goes from 1 to 4 in every row: a dropped or failed packet uses up its number too.
  EXPECT_EQ(navdata_get_sequence(), 4u) << "each send is a new packet";
}

INSTANTIATE_TEST_SUITE_P(Writes, NavdataSenderWrites,
                         ::testing::Values(write_case_t{"FullBuffer", 0, kVpComOk},
                                           write_case_t{"ShortWrite", 2, kVpComOk},
                                           write_case_t{"Failure", 0, -1},
                                           write_case_t{"Whole", 1, kVpComOk}),
                         [](const ::testing::TestParamInfo<write_case_t>& row) {
                           return row.param.name;
                         });

// The server thread connects and drops the client while the Navdata thread
// sends; the server frees a slot as soon as its disconnect event returns.
// A write that reaches a freed slot finds it zeroed.
std::atomic<int> g_live_writes{0};
std::atomic<int> g_freed_writes{0};

// Tells the slots apart by type: one copied from the configured listener has kVpComUdp, which the
// count relies on a zeroed slot not having.
int slot_checking_write(vp_com_socket_t* socket, const uint8_t* /*buffer*/, int32_t* length) {
  (socket->type == kVpComUdp ? g_live_writes : g_freed_writes).fetch_add(1);
  return *length >= 0 ? kVpComOk : -1;
}

TEST(NavdataSenderRace, NoWriteReachesAClientAfterItsDisconnect) {
  ASSERT_EQ(navdata_init(), 0);
  set_state(0);
  vp_com_socket_t listener{};
  navdata_server_config(&listener);
  vp_com_socket_t slot{};
  std::atomic<bool> running{true};
  std::thread sender([&] {
    // Sends without a pause, so that connects and disconnects fall at arbitrary points of a send.
    // Between rounds there is no client and the call writes nothing.
    while (running.load()) {
      navdata_send();
    }
  });
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    // Filled before the connect event, because the sender thread may use the slot as soon as it is
    // registered.
    slot = listener;
    navdata_server_select(&listener, &slot, kVpComEventConnect, slot_checking_write);
    // Each round lets at least one packet out before the drop.
    const int before = g_live_writes.load();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(navdata_test::kPatienceMs);
    // The deadline lets a round end if the sender has stopped writing; the missing write then
    // shows in the final count.
    while (g_live_writes.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // The slot is zeroed right after this returns, so the disconnect has to wait for a write in
    // progress; a later write would land in g_freed_writes.
    navdata_server_select(&listener, &slot, kVpComEventDisconnect, vp_com_tcp_write);
    slot = vp_com_socket_t{};
  }
  running.store(false);
  // The thread must end before the totals are read and before the slot goes out of scope.
  sender.join();
  EXPECT_GE(g_live_writes.load(), kRounds);
  EXPECT_EQ(g_freed_writes.load(), 0);
}

}  // namespace
