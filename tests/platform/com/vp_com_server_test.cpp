// The "vp_com_server" loop on loopback ports, with application callbacks
// that behave as the flight program's ports do.
#include "platform/com/vp_com_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board/wireless.h"
#include "platform/com/com_config.h"
#include "tests/platform/com/com_test_support.h"

namespace {

using namespace std::chrono_literals;
// How long start() waits for a refusal after each wake-up datagram before it sends another. With
// 300 tries this gives a slow server about 30 seconds to open its listeners.
constexpr auto kWakePatience = 100ms;
using com_test::app_t;
using com_test::event_t;
using com_test::kind_t;
using com_test::on_data;
using com_test::on_event;
using com_test::policy_t;

// The fixture owns the records that the server thread works on: the listener table, the link, its
// configuration and the server record. A test calls add() for its listeners first, then start(),
// because start() hands the thread the count reached so far. What the callbacks see is collected
// in app_, which the tests read through its waiting and counting helpers.
class ComServer : public ::testing::Test {
 protected:
  void SetUp() override {
    com_test::g_app = &app_;
    app_.listeners = listeners_.data();
    app_.server = &server_;
    link_.type = kVpComWifi;
    config_ = *com_config_wifi_interface();
    std::snprintf(config_.interface, sizeof config_.interface, "lo");
    std::snprintf(connection_.network_name, sizeof connection_.network_name, "test_net");
    // Added first, so it has index 0, which start() relies on when it reads refusals[0]. It
    // refuses clients so that the wake-up datagrams add nothing to the connect and data events
    // that the tests count.
    wake_ = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.refuses = true});
    client_ = com_test::udp_client();
  }

  void TearDown() override {
    // A test may have called stop() already, or never started thread_. A std::thread still
    // joinable at its destruction would end the process, so it is stopped here. The join also
    // comes before the descriptors are closed and g_app is cleared, while the callbacks may still
    // need them.
    if (thread_.joinable()) {
      stop();
    }
    for (int fd : tcp_clients_) {
      close(fd);
    }
    close(client_);
    com_test::g_app = nullptr;
  }

  // Registers a listener and the policy of its callbacks under the same index, which port(),
  // listener() and the refusal counts take later. Listeners added after start() would not be
  // counted in the server record.
  int add(int32_t type, int32_t port, policy_t policy) {
    const int index = count_++;
    com_test::set_listener(&listeners_[static_cast<size_t>(index)], type, port, kBacklog);
    app_.policies[static_cast<size_t>(index)] = policy;
    return index;
  }

  // CPU time the server thread uses while the test sleeps: a loop that spins
  // uses about all of it, an idle one none.
  std::chrono::nanoseconds server_cpu_during(std::chrono::milliseconds pause) {
    clockid_t clock;
    // This clock advances with the processor time of that one thread, not with wall time, so a
    // thread blocked in a wait adds nothing to it.
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0) {
      return {};
    }
    timespec before{};
    timespec after{};
    clock_gettime(clock, &before);
    std::this_thread::sleep_for(pause);
    clock_gettime(clock, &after);
    // The two differences are added with their signs, so a nanosecond field that wrapped needs no
    // special case: from 1 s 900 ms to 2 s 100 ms gives 1 s minus 800 ms, which is 200 ms.
    return std::chrono::seconds(after.tv_sec - before.tv_sec) +
           std::chrono::nanoseconds(after.tv_nsec - before.tv_nsec);
  }

  int32_t port(int index) const { return listeners_[static_cast<size_t>(index)].port; }
  const vp_com_socket_t* listener(int index) const {
    return &listeners_[static_cast<size_t>(index)];
  }

  // Brings the server up and returns once the loop has handled a datagram, so a test can send to
  // its ports at once without losing anything. The default time-out of 0 is for tests that don't
  // look at silence.
  void start(int32_t timeout_us = 0) {
    // The record points into the fixture, so the link, configuration and listeners must stay in
    // place until the thread is joined.
    server_ = {0, &link_, &config_, &connection_, count_, listeners_.data(), 0, 0, timeout_us};
    // Readiness is reset before the thread exists. Done later, the reset could wipe out an
    // announcement the thread had already made.
    ASSERT_EQ(vp_com_server_ready_init(), 0);
    thread_ = std::thread(vp_com_server_thread, &server_);
    ASSERT_EQ(vp_com_wait_server_ready(30000), 0);
    // Ready comes before the listeners open; a refused wake-up datagram shows
    // the loop serving them.
    for (int tries = 0; tries < 300; ++tries) {
      // A datagram sent before the port is bound is lost, so it is sent again on each pass. Extra
      // copies do no harm, as they are refused too.
      ASSERT_TRUE(com_test::send_datagram(client_, port(wake_), "wake"));
      std::unique_lock lock(app_.mutex);
      if (app_.changed.wait_for(lock, kWakePatience, [&] { return app_.refusals[0] > 0; })) {
        return;
      }
    }
    FAIL() << "the server loop never served its listeners";
  }

  // Ends the loop in an order that matters: the flag is cleared first, then a datagram wakes the
  // loop from its wait so that it sees the flag. Joining last means that a caller may read the
  // server and listener records afterwards without racing the thread.
  void stop() {
    // The server thread reads this plain integer while the test writes it, so the store has to be
    // atomic.
    std::atomic_ref<int32_t>(server_.running).store(0);
    com_test::send_datagram(client_, port(wake_), "stop");
    for (int& fd : tcp_clients_) {
      close(fd);
      // TearDown() closes the same list again. With -1 that second close fails harmlessly instead
      // of hitting a descriptor number that has been reused.
      fd = -1;
    }
    thread_.join();
  }

  static constexpr int32_t kBacklog = 32;
  app_t app_;
  // A fixed array, so the addresses given out by listener() and held by the server record stay
  // valid while add() fills further entries.
  std::array<vp_com_socket_t, com_test::kMaxListeners> listeners_{};
  int count_ = 0;
  int wake_ = 0;
  vp_com_t link_{};
  vp_com_wifi_config_t config_{};
  vp_com_wifi_connection_t connection_{};
  vp_com_server_t server_{};
  std::thread thread_;
  int client_ = -1;
  std::vector<int> tcp_clients_;
};

TEST_F(ComServer, FirstDatagramConnectsThenDeliversWithTheSenderAddress) {
  const int at = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.busy = true});
  start();
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), "AT*REF=1,0\r"));
  // Waiting here puts the first datagram fully through connect and data before the second is sent.
  // The second then finds the client known, which is why one connect is expected for two
  // deliveries.
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), "AT*REF=2,0\r"));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 2));

  const auto connects = app_.of(kind_t::connect);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].listener, listener(at));
  EXPECT_EQ(connects[0].write, vp_com_udp_write);
  const auto data = app_.of(kind_t::data);
  EXPECT_EQ(data[0].data, "AT*REF=1,0\r");
  EXPECT_EQ(data[1].data, "AT*REF=2,0\r");
  for (const event_t& e : data) {
    EXPECT_EQ(e.sender, com_test::loopback());
    EXPECT_EQ(e.client, connects[0].client);  // the busy listener's one slot
    EXPECT_EQ(e.listener, listener(at));
  }
}

TEST_F(ComServer, SilenceDisconnectsEveryClientAndDisarms) {
  const int navdata = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.busy = true});
  // Of the two listeners, this is the one whose policy arms the time-out. Its silence still
  // disconnects the client of the other listener as well.
  const int at = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.busy = true, .arms = true});
  constexpr int32_t kSilenceUs = 200000;
  start(kSilenceUs);
  ASSERT_TRUE(com_test::send_datagram(client_, port(navdata), "hello"));
  // The navdata client has to be in place before the other one sends, because the order of the
  // disconnects is checked below.
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), "AT*COMWDG=1\r"));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_.wait_for(kind_t::data, 2));

  ASSERT_TRUE(app_.wait_for(kind_t::disconnect, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::microseconds(kSilenceUs));
  const auto gone = app_.of(kind_t::disconnect);
  EXPECT_EQ(gone[0].listener, listener(navdata));
  EXPECT_EQ(gone[1].listener, listener(at));
  // A disconnect event carries the TCP write function even for a UDP client, while the connect
  // event of such a client carries vp_com_udp_write.
  EXPECT_EQ(gone[0].write, vp_com_tcp_write);

  // Both ports take a client again.
  ASSERT_TRUE(com_test::send_datagram(client_, port(navdata), "again"));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 3));
  // Two connects from before the silence and one for the client that came back.
  EXPECT_EQ(app_.count(kind_t::connect), 3u);
  // The thread must be joined before timeout_armed is read. The last datagram went to the listener
  // that doesn't arm, so the value is still the one left by the time-out.
  stop();
  EXPECT_EQ(server_.timeout_armed, 0);
}

TEST_F(ComServer, SixteenClientsAreServedAndTheSeventeenthWaitsForAFreeSlot) {
  const int control = add(kVpComTcp, com_test::free_port(SOCK_STREAM), {});
  start();
  // The bound is inclusive, so one client more than the limit connects. Its connection still
  // succeeds, because the kernel completes it in the listen backlog before the server accepts it.
  for (int i = 0; i <= kVpComServerMaxClients; ++i) {
    const int fd = com_test::tcp_connect(port(control));
    ASSERT_GE(fd, 0);
    tcp_clients_.push_back(fd);
  }
  ASSERT_TRUE(app_.wait_for(kind_t::connect, kVpComServerMaxClients));
  ASSERT_EQ(send(tcp_clients_[3], "three", 5, 0), 5);
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  EXPECT_EQ(app_.of(kind_t::data)[0].data, "three");
  EXPECT_EQ(app_.of(kind_t::data)[0].sender, com_test::loopback());
  // The loop has served data by now and still reports no connect for the extra client.
  EXPECT_EQ(app_.count(kind_t::connect), static_cast<size_t>(kVpComServerMaxClients));
  // The waiting client must not keep the loop turning meanwhile.
  EXPECT_LT(server_cpu_during(300ms), 150ms);

  close(tcp_clients_[0]);
  tcp_clients_[0] = -1;
  ASSERT_TRUE(app_.wait_for(kind_t::disconnect, 1));
  ASSERT_TRUE(app_.wait_for(kind_t::connect, kVpComServerMaxClients + 1));
  // The last index belongs to the client that had been waiting, since the list holds one entry
  // more than the limit.
  const int late = tcp_clients_[kVpComServerMaxClients];
  ASSERT_EQ(send(late, "late", 4, 0), 4);
  ASSERT_TRUE(app_.wait_for(kind_t::data, 2));
  EXPECT_EQ(app_.of(kind_t::data)[1].data, "late");
  // The newcomer took the freed slot.
  EXPECT_EQ(app_.of(kind_t::data)[1].client, app_.of(kind_t::disconnect)[0].client);
}

TEST_F(ComServer, EmptyDatagramFreesItsSlotAndTheListenerStaysOpen) {
  const int at = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.busy = true});
  start();
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), "a"));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  // A read of zero bytes counts as the end of a client, as it does on a TCP stream. The sender's
  // next datagram therefore connects anew, which gives the two connects expected below.
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), ""));
  ASSERT_TRUE(app_.wait_for(kind_t::disconnect, 1));
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), "b"));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 2));
  EXPECT_EQ(app_.count(kind_t::connect), 2u);
  EXPECT_EQ(app_.of(kind_t::data)[1].data, "b");
}

TEST_F(ComServer, RefusedClientsAreDroppedOnceAndTheLoopMovesOn) {
  const int refusing_udp = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.refuses = true});
  const int refusing_tcp = add(kVpComTcp, com_test::free_port(SOCK_STREAM), {.refuses = true});
  const int at = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.busy = true});
  start();
  ASSERT_TRUE(com_test::send_datagram(client_, port(refusing_udp), "refused"));
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), "served"));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  // Left pending, the datagram would be offered again at every turn.
  EXPECT_EQ(app_.refusals_of(refusing_udp), 1);

  // A refused TCP client is shut out rather than left pending.
  const int fd = com_test::tcp_connect(port(refusing_tcp));
  ASSERT_GE(fd, 0);
  tcp_clients_.push_back(fd);
  // Starts at -1 so that the 0 checked below, the end of the stream, has to come from the call.
  int count = -1;
  com_test::receive(fd, 30000, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(app_.refusals_of(refusing_tcp), 1);
  // Refusals are not recorded as connects, so the one counted here is the client of the accepting
  // listener.
  EXPECT_EQ(app_.count(kind_t::connect), 1u);
}

TEST_F(ComServer, PortThatCannotBeBoundIsLeftOutAndReported) {
  const int32_t shared = com_test::free_port(SOCK_DGRAM);
  const int first = add(kVpComUdp, shared, {.busy = true});
  const int second = add(kVpComUdp, shared, {.busy = true});
  // Capturing starts before the thread does, because both the link's " OK!" and the failed opening
  // are printed while the server comes up. The text is collected after stop(), when the thread can
  // print no more.
  testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(com_test::send_datagram(client_, shared, "x"));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " OK!\nSocket opening failed");
  EXPECT_EQ(app_.of(kind_t::connect)[0].listener, listener(first));
  EXPECT_EQ(listeners_[static_cast<size_t>(second)].closed, 1);
  // The loop's end closed every listener.
  EXPECT_EQ(listeners_[static_cast<size_t>(first)].fd, 0);
}

TEST_F(ComServer, LongDatagramIsCutToTheReceiveBuffer) {
  const int at = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {.busy = true});
  start();
  ASSERT_TRUE(com_test::send_datagram(client_, port(at), std::string(3000, 'x')));
  ASSERT_TRUE(app_.wait_for(kind_t::data, 1));
  // The bytes beyond the buffer are dropped by the UDP read itself; they do not wait for a second
  // read as they would on a stream.
  EXPECT_EQ(app_.of(kind_t::data)[0].data, std::string(kVpComServerBufferSize, 'x'));
}

TEST_F(ComServer, LinkThatCannotComeUpEndsTheThreadUnannounced) {
  const int at = add(kVpComUdp, com_test::free_port(SOCK_DGRAM), {});
  std::snprintf(config_.interface, sizeof config_.interface, "nosuch0");
  // Filled by hand rather than through start(), which would fail while waiting for readiness. The
  // thread is a local one, so TearDown() finds thread_ not joinable and skips stop().
  server_ = {0, &link_, &config_, &connection_, count_, listeners_.data(), 0, 0, 0};
  ASSERT_EQ(vp_com_server_ready_init(), 0);
  testing::internal::CaptureStdout();
  std::thread thread(vp_com_server_thread, &server_);
  // The join returns without the running flag being cleared: the thread ends by itself when the
  // link fails.
  thread.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " FAILED!");
  // Readiness was never announced, so a waiter gets -1 after its time-out. The checks that follow
  // show that no listener was opened and no link initialisation is left counted.
  EXPECT_EQ(vp_com_wait_server_ready(50), -1);
  EXPECT_EQ(listeners_[static_cast<size_t>(at)].fd, 0);
  EXPECT_EQ(link_.init_count, 0);
}

TEST(ServerReadiness, WaitWithoutServerTimesOut) {
  // Resets the readiness shared by the whole process, so an announcement from an earlier server
  // can't satisfy the waits below. A time-out of 0 reports -1 like any other.
  ASSERT_EQ(vp_com_server_ready_init(), 0);
  EXPECT_EQ(vp_com_wait_server_ready(30), -1);
  EXPECT_EQ(vp_com_wait_server_ready(0), -1);
}

}  // namespace
