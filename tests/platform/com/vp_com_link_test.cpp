// The link object: operation tables by type, reference counting, connect
// under one lock, result texts, the error-text registry and MAC texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/vp_com.h"
#include "platform/com/vp_com_serial.h"
#include "platform/com/vp_com_socket.h"
#include "platform/com/vp_com_wifi.h"

namespace {

// A link type of the application's own: the test fills its operations.
constexpr int32_t kAppLinkType = 7;

// Script and log of the fake back-end: a test sets the results the operations return and reads the
// calls in the order they came.
struct fake_link_t {
  vp_com_t* link = nullptr;
  int init_result = kVpComOk;
  int connect_result = kVpComOk;
  int disconnect_result = kVpComOk;
  int local_config_result = kVpComOk;
  std::vector<std::string> calls;
  bool locked_in_every_call = true;
};
// Global because some operations, such as init, receive no argument through which they could find
// their state.
fake_link_t g_fake;

// Logs a call and probes the link's lock. If trylock succeeds, the link layer called the back-end
// without holding the mutex; the flag records that, and the unlock gives the mutex back. Only
// connect and disconnect use it, as the other fakes just log their names.
void note(const char* call) {
  g_fake.calls.emplace_back(call);
  // A non-recursive mutex held by this thread cannot be taken again.
  if (sup_mutex_trylock(&g_fake.link->mutex) == 0) {
    g_fake.locked_in_every_call = false;
    sup_mutex_unlock(&g_fake.link->mutex);
  }
}

int fake_init() {
  g_fake.calls.emplace_back("init");
  return g_fake.init_result;
}
int fake_shutdown() {
  g_fake.calls.emplace_back("shutdown");
  return kVpComOk;
}
int fake_local_config(void*) {
  g_fake.calls.emplace_back("local_config");
  return g_fake.local_config_result;
}
int fake_connect(vp_com_t*, void*, int32_t) {
  note("connect");
  return g_fake.connect_result;
}
int fake_disconnect(void*, void*) {
  note("disconnect");
  return g_fake.disconnect_result;
}

// The link gets a type the library has no table for, with its operations filled in beforehand, and
// vp_com_init then uses them as they are. Compare type 9 in
// UnknownTypeWithoutOperationsIsNotSupported, which has none and is refused.
class LinkLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is shared by the tests, so results and calls from an earlier one are wiped. The
    // link pointer has to follow the reset, since note() reads the mutex through it.
    g_fake = fake_link_t{};
    g_fake.link = &link_;
    link_.type = kAppLinkType;
    link_.ops.init = fake_init;
    link_.ops.shutdown = fake_shutdown;
    link_.ops.local_config = fake_local_config;
    link_.ops.connect = fake_connect;
    link_.ops.disconnect = fake_disconnect;
  }

  // Initialisation comes before the local configuration, and connect does nothing without both.
  // Clearing the log lets a test list only the calls it causes itself.
  void bring_up() {
    ASSERT_EQ(vp_com_init(&link_), kVpComOk);
    ASSERT_EQ(vp_com_local_config(&link_, &config_), kVpComOk);
    g_fake.calls.clear();
  }

  vp_com_t link_{};
  int config_ = 0;
  vp_com_connection_t first_{};
  vp_com_connection_t second_{};
};

// After init the link's own operations must equal the table that belongs to its type.
TEST(LinkOperations, TypeChoosesTheOperationTable) {
  struct row {
    int32_t type;
    const vp_com_ops_t* table;
  };
  for (const row& r : {row{kVpComWifi, &vp_com_wifi_ops}, row{kVpComSerial, &vp_com_serial_ops}}) {
    vp_com_t link{};
    link.type = r.type;
    ASSERT_EQ(vp_com_init(&link), kVpComOk) << "type " << r.type;
    EXPECT_EQ(link.ops.init, r.table->init);
    EXPECT_EQ(link.ops.connect, r.table->connect);
    EXPECT_EQ(link.ops.disconnect, r.table->disconnect);
    EXPECT_EQ(link.ops.query, r.table->query);
    EXPECT_EQ(link.ops.wait_connections, r.table->wait_connections);
    EXPECT_EQ(link.ops.open, r.table->open);
    EXPECT_EQ(link.ops.close, r.table->close);
    EXPECT_EQ(vp_com_shutdown(&link), kVpComOk);
  }
  // The comparisons above would also hold if both sides were null, so these lines tie the tables
  // to real functions, and to a null query for the serial link.
  EXPECT_EQ(vp_com_wifi_ops.connect, vp_com_wifi_connect);
  EXPECT_EQ(vp_com_wifi_ops.local_config, vp_com_wifi_local_config);
  EXPECT_EQ(vp_com_serial_ops.open, vp_com_serial_open);
  EXPECT_EQ(vp_com_serial_ops.query, nullptr);
}

// The output starts at 99 to show that a failing query still writes 0 to it.
TEST(LinkOperations, SerialLinkHasNoQuery) {
  vp_com_t link{};
  link.type = kVpComSerial;
  int config = 0;
  ASSERT_EQ(vp_com_init(&link), kVpComOk);
  ASSERT_EQ(vp_com_local_config(&link, &config), kVpComOk);
  int32_t out = 99;
  EXPECT_EQ(vp_com_query(&link, &out), -1);
  EXPECT_EQ(out, 0);
  vp_com_shutdown(&link);
}

// A refused init must not count, or a later shutdown would have something to undo.
TEST(LinkOperations, UnknownTypeWithoutOperationsIsNotSupported) {
  vp_com_t link{};
  link.type = 9;
  EXPECT_EQ(vp_com_init(&link), kVpComNotSupported);
  EXPECT_EQ(link.init_count, 0);
}

// Init and shutdown are counted in pairs. Two inits reach the back-end once, the first shutdown
// only lowers the count, and the second stops the back-end and removes the mutex. A later init
// therefore has to build both again.
TEST_F(LinkLayer, OnlyTheFirstInitAndTheLastShutdownReachTheBackEnd) {
  ASSERT_EQ(vp_com_init(&link_), kVpComOk);
  ASSERT_EQ(vp_com_init(&link_), kVpComOk);
  EXPECT_EQ(link_.init_count, 2);
  EXPECT_EQ(vp_com_shutdown(&link_), kVpComOk);
  EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"init"}));
  EXPECT_EQ(vp_com_shutdown(&link_), kVpComOk);
  EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"init", "shutdown"}));
  EXPECT_EQ(link_.mutex_created, 0);
  // Once more: the mutex is made again and the back-end starts again.
  ASSERT_EQ(vp_com_init(&link_), kVpComOk);
  EXPECT_EQ(link_.mutex_created, 1);
  EXPECT_EQ(g_fake.calls.back(), "init");
  EXPECT_EQ(vp_com_shutdown(&link_), kVpComOk);
  EXPECT_EQ(vp_com_shutdown(&link_), kVpComOk);  // nothing left to stop
  EXPECT_EQ(g_fake.calls.back(), "shutdown");
}

// The back-end's own code comes back, not a general error. The link stays uninitialised, so
// opening a socket is refused even with null arguments.
TEST_F(LinkLayer, FailingInitIsReturnedUnchangedAndCountsNothing) {
  g_fake.init_result = kVpComAdapterError;
  EXPECT_EQ(vp_com_init(&link_), kVpComAdapterError);
  EXPECT_EQ(link_.init_count, 0);
  EXPECT_EQ(vp_com_open_socket(&link_, nullptr, nullptr, nullptr), -1);
}

// Connect reports success here although nothing was connected, so a caller has to look at the
// connection's up field. Disconnect does return -1, as there is no connection to take down.
TEST_F(LinkLayer, ConnectWithoutLocalConfigurationDoesNothing) {
  ASSERT_EQ(vp_com_init(&link_), kVpComOk);
  EXPECT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  EXPECT_EQ(first_.up, 0);
  EXPECT_TRUE(g_fake.calls == (std::vector<std::string>{"init"}));
  EXPECT_EQ(vp_com_disconnect(&link_), -1);
}

TEST_F(LinkLayer, LocalConfigurationInForceIsNotAppliedAgain) {
  bring_up();
  EXPECT_EQ(vp_com_local_config(&link_, &config_), 0);
  EXPECT_TRUE(g_fake.calls.empty());
  // Configurations are told apart by address, not by content: both ints are 0, yet this one is
  // passed to the back-end. Since the back-end refuses it, the link keeps pointing at the first.
  int other = 0;
  g_fake.local_config_result = kVpComError;
  EXPECT_EQ(vp_com_local_config(&link_, &other), kVpComError);
  EXPECT_EQ(link_.local_config, &config_);
}

// The second call returns success without a back-end call, so a caller may repeat a connect
// freely.
TEST_F(LinkLayer, ConnectOfTheConnectionAlreadyUpCallsNothing) {
  bring_up();
  ASSERT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  EXPECT_EQ(first_.up, 1);
  EXPECT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"connect"}));
}

// Switching connections takes the old one down before the new one comes up, and both back-end
// calls find the mutex held.
TEST_F(LinkLayer, ConnectOfAnotherConnectionDisconnectsTheCurrentOneUnderTheSameLock) {
  bring_up();
  ASSERT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  ASSERT_EQ(vp_com_connect(&link_, &second_, 1), kVpComOk);
  EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"connect", "disconnect", "connect"}));
  EXPECT_TRUE(g_fake.locked_in_every_call);
  EXPECT_EQ(first_.up, 0);
  EXPECT_EQ(second_.up, 1);
  EXPECT_EQ(link_.connection, &second_);
  // The lock is free again afterwards.
  ASSERT_EQ(sup_mutex_trylock(&link_.mutex), 0);
  sup_mutex_unlock(&link_.mutex);
}

// Both back-end calls fail here. The caller gets the connect result, not the one from the
// disconnect before it, and the first connection still counts as up and current because its
// disconnect did not succeed.
TEST_F(LinkLayer, FailuresLeaveTheRecordsAsTheyWere) {
  bring_up();
  ASSERT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  g_fake.disconnect_result = kVpComError;
  g_fake.connect_result = kVpComUnreachable;
  EXPECT_EQ(vp_com_connect(&link_, &second_, 1), kVpComUnreachable);
  EXPECT_EQ(first_.up, 1);
  EXPECT_EQ(second_.up, 0);
  EXPECT_EQ(link_.connection, &first_);
  EXPECT_EQ(vp_com_disconnect(&link_), kVpComError);
  EXPECT_EQ(first_.up, 1);
}

// Disconnect clears only the up field; the link still points at the record. The shortcut for a
// repeated connect therefore has to test up as well as the pointer, or this connection could never
// be raised again.
TEST_F(LinkLayer, DisconnectKeepsTheRecordCurrent) {
  bring_up();
  ASSERT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  EXPECT_EQ(vp_com_disconnect(&link_), kVpComOk);
  EXPECT_EQ(first_.up, 0);
  EXPECT_EQ(link_.connection, &first_);
  // Connecting it again reaches the back-end: it is no longer up.
  EXPECT_EQ(vp_com_connect(&link_, &first_, 1), kVpComOk);
  EXPECT_EQ(g_fake.calls.back(), "connect");
}

// Both messages go to standard output without a line break, so the captured text is the two
// strings joined. The comparison is exact.
TEST(LinkSockets, UninitialisedLinkRefusesSockets) {
  vp_com_t link{};
  link.type = kVpComSerial;
  vp_com_socket_t socket{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(vp_com_open_socket(&link, &socket, nullptr, nullptr), -1);
  EXPECT_EQ(vp_com_close_socket(&link, &socket), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[VP_COM] Trying to open a socket with a non initialized vp_com object"
            "[VP_COM] Trying to close a socket with a non initialized vp_com object");
}

// With the descriptor at -1, setting an option would fail, so the success shows that a UDP socket
// is not touched. A type that is neither UDP nor TCP gives -1.
TEST(LinkSockets, SockoptLeavesUdpSocketsAlone) {
  vp_com_t link{};
  vp_com_socket_t socket{};
  socket.type = kVpComUdp;
  socket.fd = -1;
  EXPECT_EQ(vp_com_sockopt(&link, &socket, kVpComNonBlocking | kVpComNoDelay), kVpComOk);
  socket.type = 5;
  EXPECT_EQ(vp_com_sockopt(&link, &socket, kVpComNonBlocking), -1);
}

// The texts are compared letter by letter, including the spelling "Unknow". The last three rows
// have no text of their own, one of them with the library's module number in its upper bits, and
// get the general error text.
TEST(ResultTexts, EachCodeHasItsText) {
  struct row {
    int32_t code;
    const char* text;
  };
  const row rows[] = {
      {kVpComOk, "OK"},
      {kVpComError, "Unknow error"},
      {kVpComNotFound, "Local ethernet adaptor not found"},
      {kVpComParamError, "Bad parameter"},
      {kVpComNotSupported, "Not supported"},
      {kVpComNotInitialized, "Com not initialized"},
      {kVpComAdapterError, "Local ethernet adaptor error"},
      {kVpComUnreachable, "Unable to reach remote device"},
      {kVpComSocketError, "Socket error"},
      {kVpComNotConnected, "Not connected"},
      {0xBB000A, "Unknow error"},
      {-1, "Unknow error"},
      {0x000003, "Unknow error"},
  };
  for (const row& r : rows) {
    EXPECT_STREQ(vp_com_error_text(r.code), r.text) << std::hex << r.code;
  }
}

// The bits above the lower 16 select the module: 0x120003 belongs to module 0x12, which nobody
// registered, so the default text "Erreur" comes back.
TEST(ErrorTextRegistry, FindsTheModuleAndNeverGrowsPastItsSize) {
  vp_com_t link{};
  link.type = kVpComSerial;
  ASSERT_EQ(vp_com_init(&link), kVpComOk);  // registers module 0xBB
  EXPECT_STREQ(error_text_get(kVpComNotConnected), "Not connected");
  EXPECT_STREQ(error_text_get(0x120003), "Erreur");

  auto other = [](int32_t) -> const char* { return "other"; };
  int accepted = 0;
  // Offers twice as many modules as the registry can hold. The link's module already takes a
  // place, so fewer than kErrorTextRegistrySize can be accepted.
  for (int32_t module = 0x100; module < 0x100 + 2 * kErrorTextRegistrySize; ++module) {
    accepted += error_text_register(module, other) == 0 ? 1 : 0;
  }
  EXPECT_LT(accepted, kErrorTextRegistrySize);
  // 0x1000000 is module 0x100 with code 0, the first one the loop registered. The next check shows
  // that the link's own entry was not displaced.
  EXPECT_STREQ(error_text_get(0x1000000), "other");
  EXPECT_STREQ(error_text_get(kVpComSocketError), "Socket error");
  // Every link's first initialisation registers again; the registry keeps one entry.
  EXPECT_EQ(error_text_register(kVpComModule, vp_com_error_text), 0);
  vp_com_shutdown(&link);
}

// Six pairs of digits and five colons make 17 characters. No zero byte is written: the buffer is
// one longer and filled with '#', and that last '#' must survive. A caller who needs a C string
// has to add the terminator.
TEST(MacAddresses, TextHasSeventeenLowerCaseCharacters) {
  const uint8_t mac[kVpComMacSize] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  char text[kVpComMacTextSize + 1];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(vp_com_mac_to_text(mac, text), kVpComOk);
  EXPECT_EQ(std::string(text, kVpComMacTextSize), "00:1a:2b:3c:4d:fe");
  EXPECT_EQ(text[kVpComMacTextSize], '#');
}

// Colons are optional and both letter cases are read. Bad digits are not reported, as the result
// stays kVpComOk: a bad first digit puts F in the upper half ("g1" gives 0xF1), while a bad or
// missing second digit turns the whole byte into 0xFF ("1g", or the "3" in "12:3").
TEST(MacAddresses, TextToAddress) {
  struct row {
    const char* text;
    uint8_t mac[kVpComMacSize];
  };
  // Bytes the text does not reach keep their 0xEE.
  const row rows[] = {
      {"00:1A:2b:3C:4d:5E", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"001a2b3c4d5e", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"g1:1g:zz:12", {0xF1, 0xFF, 0xFF, 0x12, 0xEE, 0xEE}},
      {"12:3", {0x12, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"01:02:03:04:05:06:07:08", {1, 2, 3, 4, 5, 6}},
      {"", {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const row& r : rows) {
    // One byte longer than an address, so that the eight-group row would show a write past the
    // sixth byte.
    uint8_t mac[kVpComMacSize + 1];
    std::memset(mac, 0xEE, sizeof mac);
    EXPECT_EQ(vp_com_text_to_mac(r.text, mac), kVpComOk);
    EXPECT_EQ(vp_com_mac_compare(mac, r.mac), kVpComOk) << r.text;
    EXPECT_EQ(mac[kVpComMacSize], 0xEE) << r.text;
  }
}

// Compare gives kVpComOk for equal addresses and -1 otherwise, with no order between them. Copy
// takes the source first and the destination second, the reverse of memcpy.
TEST(MacAddresses, CompareAndCopy) {
  const uint8_t a[kVpComMacSize] = {1, 2, 3, 4, 5, 6};
  uint8_t b[kVpComMacSize] = {};
  EXPECT_EQ(vp_com_mac_compare(a, b), -1);
  EXPECT_EQ(vp_com_mac_copy(a, b), kVpComOk);
  EXPECT_EQ(vp_com_mac_compare(a, b), kVpComOk);
}

}  // namespace
