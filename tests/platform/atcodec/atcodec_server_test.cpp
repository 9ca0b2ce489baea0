/*
 * Runs the whole codec against an in-memory transport, from registration and the server thread to
 * queued output. The test queues chunks, the server thread reads them through the transport
 * callbacks and runs handlers, and the recorder collects the calls; output goes the other way,
 * from send through flush into the recorded writes. Both threads meet in one shared transport
 * object under its mutex. A server test has to initialise the codec, wait until the expected calls
 * have arrived, and stop the thread before it checks the open and close counts. The output tests
 * need no server thread and flush directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "atcodec_test_support.h"
#include "platform/atcodec/atcodec.h"

namespace {

using namespace atcodec_test;
using namespace std::chrono_literals;

// Generous bounds: the tests also run under user-mode ARM emulation.
constexpr auto kPatience = 20s;

// A transport that never touches a network: chunks queued by the test come
// out of read, writes are recorded.
struct FakeTransport {
  // The callbacks run on the server thread while the test queues chunks and reads results, so both
  // sides take this lock around the queues and counters.
  std::mutex mutex;
  std::deque<std::string> chunks;
  std::vector<int32_t> requested;  // room asked by each read that returned data
  std::vector<std::string> written;
  std::vector<int32_t> ids;  // message ids of the registrations
  int32_t init_result = kAtcodecInitReady;
  std::deque<bool> state_script;  // answers of the next state calls; then active
  bool link_lost = false;         // read answers a negative count
  int opens = 0;
  int closes = 0;
  int shutdowns = 0;
};

// The transport operations are plain functions without a context argument, so they reach their
// state through this single object.
FakeTransport& fake() {
  static FakeTransport transport;
  return transport;
}

// Registers the templates on each initialisation, also when the scripted result is a failure, and
// keeps the ids so tests can send by position.
int32_t fake_init() {
  FakeTransport& f = fake();
  f.ids = register_flight(Add_Hashed, Add_Defined);
  return f.init_result;
}

int32_t fake_shutdown() {
  std::lock_guard<std::mutex> lock(fake().mutex);
  ++fake().shutdowns;
  return kAtcodecShutdownDone;
}

// Uses up one scripted answer per call, which lets a test choose the exact state check at which
// the transport goes inactive.
int32_t fake_state() {
  std::lock_guard<std::mutex> lock(fake().mutex);
  FakeTransport& f = fake();
  bool active = true;
  if (!f.state_script.empty()) {
    active = f.state_script.front();
    f.state_script.pop_front();
  }
  return active ? kAtcodecStateActive : kAtcodecStateInactive;
}

int32_t fake_open() {
  std::lock_guard<std::mutex> lock(fake().mutex);
  ++fake().opens;
  return kAtcodecOpenDone;
}

int32_t fake_close() {
  std::lock_guard<std::mutex> lock(fake().mutex);
  ++fake().closes;
  return kAtcodecCloseDone;
}

int32_t fake_write(const uint8_t* buffer, int32_t* length) {
  std::lock_guard<std::mutex> lock(fake().mutex);
  // Built from pointer and length, so a NUL inside the output would be kept and noticed.
  fake().written.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<size_t>(*length));
  return kAtcodecWriteDone;
}

// The length goes in as the room available and comes out as the bytes delivered. One call hands
// out at most one chunk, so chunk borders act like datagram borders.
int32_t fake_read(uint8_t* buffer, int32_t* length) {
  FakeTransport& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Tested before the queue, so a lost link ends the pass even when chunks are still waiting. The
  // status stays "done"; the negative count alone carries the loss.
  if (f.link_lost) {
    *length = -1;
    return kAtcodecReadDone;
  }
  // An empty queue answers at once with zero bytes instead of blocking, so the server comes round
  // again and can notice a stop.
  if (f.chunks.empty()) {
    *length = 0;
    return kAtcodecReadDone;
  }
  const std::string chunk = f.chunks.front();
  f.chunks.pop_front();
  f.requested.push_back(*length);
  // Like the flight transport: the bytes past the requested count are dropped.
  const size_t count = std::min(chunk.size(), static_cast<size_t>(*length));
  std::memcpy(buffer, chunk.data(), count);
  *length = static_cast<int32_t>(count);
  return kAtcodecReadDone;
}

constexpr atcodec_ops_t kFakeOps = {fake_init,  fake_shutdown, fake_state, fake_open,
                                    fake_close, fake_write,    fake_read};

// Polls once a millisecond until the condition holds or the patience runs out. The condition is
// tested first, so one that already holds costs no wait, and it may do work of its own, as
// stop_server's does.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CodecTest : public ::testing::Test {
 protected:
  // The transport outlives each test, so its script, queues and counters start over here. The ids
  // stay, because the next initialisation replaces them.
  void SetUp() override {
    FakeTransport& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.chunks.clear();
    f.requested.clear();
    f.written.clear();
    f.init_result = kAtcodecInitReady;
    f.state_script.clear();
    f.link_lost = false;
    f.opens = f.closes = f.shutdowns = 0;
    recorder().take();
  }

  void TearDown() override {
    // The thread has to be gone before the codec is shut down under it. Tests that stopped the
    // server themselves get an immediate return here.
    stop_server();
    atcodec_exit(0);
  }

  void start_server() {
    // Cleared before the thread exists; clearing it inside the thread could let stop_server see
    // the value of an earlier run.
    finished_ = false;
    server_ = std::thread([this] {
      atcodec_server_thread(nullptr);
      finished_ = true;
    });
  }

  // The run flag is the thread's own from its start: stop until it has ended.
  void stop_server() {
    if (!server_.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(fake().mutex);
      fake().link_lost = true;  // ends the current pass
    }
    const bool ended = eventually([this] {
      // Asked again on each poll, since a request made before the thread has started would be lost
      // when the thread sets its flag.
      atcodec_stop();
      return finished_.load();
    });
    ASSERT_TRUE(ended) << "server thread did not end";
    server_.join();
  }

  void send_chunk(const std::string& chunk) {
    std::lock_guard<std::mutex> lock(fake().mutex);
    fake().chunks.push_back(chunk);
  }

  // Waits for at least this many calls; comparing the recorded list afterwards is what catches
  // extra ones.
  bool handled(size_t count) {
    return eventually([count] { return recorder().count() >= count; });
  }

  std::thread server_;
  std::atomic<bool> finished_{false};
};

Call ref(uint32_t seq, uint32_t input) {
  return {kRef, words({seq, input})};
}

// The first PCMD is split between two chunks, and the OK and AT*NOPE lines add no recorded call,
// so four calls are expected from five chunks.
TEST_F(CodecTest, ServerRunsHandlersForCommandsReadFromTheTransport) {
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  start_server();
  send_chunk("AT*REF=1,290717696\rAT*PC");
  send_chunk("MD=2,1,0,0,0,0\rOK\r");
  send_chunk("AT*NOPE=1\rAT*COMWDG=3\r");
  // Only the first 512 bytes of a longer datagram reach the codec.
  send_chunk(std::string(511, 'J') + "\r" + "AT*REF=9,9\r");
  send_chunk("AT*CONFIG=4,\"general:navdata_demo\",\"TRUE\"\r");
  ASSERT_TRUE(handled(4));
  Bytes config = words({4});
  append_string(config, "general:navdata_demo");
  append_string(config, "TRUE");
  EXPECT_EQ(recorder().take(), (std::vector<Call>{ref(1, 290717696),
                                                  {kPcmd, words({2, 1, 0, 0, 0, 0})},
                                                  {kComwdg, words({3})},
                                                  {kConfig, config}}));
  // Joined before the counters are read, so the last close has happened and opens can equal
  // closes.
  stop_server();
  std::lock_guard<std::mutex> lock(fake().mutex);
  // Five reads returned data, and each offered the full read size even after a partial line.
  EXPECT_EQ(fake().requested, std::vector<int32_t>(5, kAtcodecReadChunk));
  EXPECT_EQ(fake().shutdowns, 1);
  EXPECT_EQ(fake().opens, fake().closes);
  EXPECT_TRUE(fake().written.empty());
}

TEST_F(CodecTest, ServerStartedBeforeTheTransportIsReadyWaitsForIt) {
  fake().init_result = kAtcodecInitFailed;
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitFailed);
  start_server();
  send_chunk("AT*REF=1,2\r");
  // Gives the thread time to open the transport wrongly. A short sleep can miss such an error but
  // cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> lock(fake().mutex);
    EXPECT_EQ(fake().opens, 0);
  }
  EXPECT_EQ(recorder().count(), 0u);

  fake().init_result = kAtcodecInitReady;
  // The thread is already running; this second, successful initialisation is what lets it open the
  // transport and read the waiting chunk.
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(1, 2)});
}

TEST_F(CodecTest, ServerThatNeverGetsATransportEndsOnStop) {
  fake().init_result = kAtcodecInitFailed;
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitFailed);
  start_server();
  // Stopping has to work while the thread is still waiting for a transport, before any pass has
  // begun.
  stop_server();
  std::lock_guard<std::mutex> lock(fake().mutex);
  EXPECT_EQ(fake().opens, 0);
}

TEST_F(CodecTest, InactiveTransportEndsThePassAndTheNextPassStartsEmpty) {
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  {
    // Active at the first open, inactive at the test after the first line.
    std::lock_guard<std::mutex> lock(fake().mutex);
    // The first pass takes the first two chunks, runs AT*REF=1,2 and ends with "AT*REF=3,"
    // unfinished. If that text survived, the next chunk would complete it and a third call would
    // appear.
    fake().state_script = {true, false};
  }
  send_chunk("AT*REF=1,");
  send_chunk("2\rAT*REF=3,");
  send_chunk("4\rAT*REF=5,6\r");  // read in the second pass: "4" alone is no command
  // Started last, so the script and all three chunks are in place before the first state check.
  start_server();
  ASSERT_TRUE(handled(2));
  EXPECT_EQ(recorder().take(), (std::vector<Call>{ref(1, 2), ref(5, 6)}));
  stop_server();
  std::lock_guard<std::mutex> lock(fake().mutex);
  // At least two, because further passes may begin between the last command and the stop.
  EXPECT_GE(fake().opens, 2);
  EXPECT_EQ(fake().opens, fake().closes);
}

TEST_F(CodecTest, QueuedMessagesAreFormattedAndFlushedThroughWrite) {
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  // Position 20 holds the template that writes "OK\r".
  const int32_t ok = fake().ids[20];
  const int32_t value = Add_Defined("R=%d,%s\r");
  ASSERT_GE(value, 0);
  EXPECT_EQ(atcodec_send(ok), 0);
  EXPECT_EQ(atcodec_send(value, -5, "key"), 0);

  uint8_t values[16] = {};
  atcodec_buffer_t cursor;
  atcodec_buffer_init_bounded(&cursor, values, sizeof values);
  atcodec_put_u32(&cursor, 7);
  atcodec_put_string(&cursor, "v");
  // Setting the cursor up again rewinds it, so queueing reads from the first value. The string was
  // put without a NUL; the zero-filled array supplies it.
  atcodec_buffer_init_bounded(&cursor, values, sizeof values);
  EXPECT_EQ(atcodec_queue_message(value, &cursor), 0);

  EXPECT_EQ(atcodec_flush(), 0);
  EXPECT_EQ(atcodec_flush(), 0);  // nothing pending: nothing written
  std::lock_guard<std::mutex> lock(fake().mutex);
  // The three messages leave in a single write, in the order they were queued, whether their
  // values came as arguments or from a buffer.
  EXPECT_EQ(fake().written, std::vector<std::string>{"OK\rR=-5,key\rR=7,v\r"});
}

// Each message takes 2 + 300 + 1 = 303 bytes. Three use 909, leaving 115: too few for a fourth but
// enough for the six of "ERROR\r". The final size shows that the refused message left nothing
// behind.
TEST_F(CodecTest, MessageThatDoesNotFitTheOutputAreaIsRefused) {
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  const int32_t text = Add_Defined("T=%s\r");
  const std::string chunk(300, 'a');
  EXPECT_EQ(atcodec_send(text, chunk.c_str()), 0);
  EXPECT_EQ(atcodec_send(text, chunk.c_str()), 0);
  EXPECT_EQ(atcodec_send(text, chunk.c_str()), 0);
  EXPECT_EQ(atcodec_send(text, chunk.c_str()), 1);  // 4 * 303 > 1024
  EXPECT_EQ(atcodec_send(fake().ids[21], 0), 0);    // "ERROR\r" still fits
  EXPECT_EQ(atcodec_send(-1), 1);
  EXPECT_EQ(atcodec_flush(), 0);
  std::lock_guard<std::mutex> lock(fake().mutex);
  ASSERT_EQ(fake().written.size(), 1u);
  EXPECT_EQ(fake().written[0].size(), 3 * 303u + 6u);
}

TEST_F(CodecTest, NothingIsSentWhileTheCodecIsNotReady) {
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  const int32_t ok = fake().ids[20];
  // Exit hands back its argument; an id obtained earlier is then refused until the codec is ready
  // again.
  EXPECT_EQ(atcodec_exit(42), 42);
  EXPECT_EQ(atcodec_send(ok), 1);
  EXPECT_EQ(atcodec_flush(), 1);

  fake().init_result = kAtcodecInitFailed;
  EXPECT_EQ(atcodec_init(&kFakeOps), kAtcodecInitFailed);
  EXPECT_EQ(atcodec_send(ok), 1);
}

TEST_F(CodecTest, InitRefusesAMissingTransportOperation) {
  EXPECT_EQ(atcodec_init(nullptr), -1);
  // A copy, because the shared table is constant; a single null entry is enough for refusal.
  atcodec_ops_t ops = kFakeOps;
  ops.read = nullptr;
  EXPECT_EQ(atcodec_init(&ops), -1);
}

// Other tests pick ids by position, 20 for "OK\r" and 21 for "ERROR\r", so a changed count or a
// refused template should fail here first.
TEST_F(CodecTest, RegistrationGivesIdsInTheFlightOrder) {
  ASSERT_EQ(atcodec_init(&kFakeOps), kAtcodecInitReady);
  ASSERT_EQ(fake().ids.size(), 22u);
  for (int32_t id : fake().ids) {
    EXPECT_GE(id, 0);
  }
  EXPECT_EQ(atcodec_return_one(), 1);
  EXPECT_EQ(atcodec_identity(-9), -9);
}

}  // namespace
