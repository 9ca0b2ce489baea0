// Runs the "ATcodec_Commands_Server" thread over the command port's own
// transport, fed through the server's receive callback as the "vp_com_server"
// thread would. The read operation is wrapped so that a test knows when the
// codec has handled a datagram: the thread asks for the next one only after
// it has dispatched every line of the previous one.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "flight/at/atcmd.h"

namespace atcmd_test {

class AtcmdLoop {
 public:
  AtcmdLoop() = default;
  AtcmdLoop(const AtcmdLoop&) = delete;
  AtcmdLoop& operator=(const AtcmdLoop&) = delete;
  ~AtcmdLoop() { stop(); }

  // Registers the flight program's commands and starts the codec thread.
  void start() {
    ops_ = atcmd_ops;
    ops_.read = &AtcmdLoop::read;
    ASSERT_EQ(atcodec_init(&ops_), kAtcodecInitReady);
    {
      std::lock_guard lock(mutex());
      reads() = 0;
    }
    stopping() = false;
    thread_ = std::thread(atcodec_server_thread, nullptr);
    ASSERT_TRUE(wait_reads(1)) << "the codec thread never asked for a datagram";
  }

  // Hands a datagram to the transport and waits until the codec is done with it.
  void send(const std::string& datagram) {
    uint64_t before = 0;
    {
      std::lock_guard lock(mutex());
      before = reads();
    }
    deliver(datagram);
    ASSERT_TRUE(wait_reads(before + 1)) << "the codec thread did not take: " << datagram;
  }

  void stop() {
    if (!thread_.joinable()) {
      return;
    }
    atcodec_stop();
    stopping() = true;
    deliver("\r");
    thread_.join();
    stopping() = false;
  }

  static void deliver(const std::string& datagram) {
    vp_com_socket_t client{};
    auto length = static_cast<int32_t>(datagram.size());
    atcmd_server_receive(&client, reinterpret_cast<const uint8_t*>(datagram.data()), &length,
                         htonl(INADDR_LOOPBACK));
  }

 private:
  // Generous: the codec polls every 5 ms, but the machine may be loaded or
  // the test run under an emulator.
  static constexpr auto kWait = std::chrono::seconds(60);

  static int32_t read(uint8_t* buffer, int32_t* length) {
    {
      std::lock_guard lock(mutex());
      ++reads();
    }
    cond().notify_all();
    const int32_t result = atcmd_read(buffer, length);
    if (stopping()) {
      *length = -1;  // ends the pass; the cleared run flag then ends the thread
    }
    return result;
  }

  static bool wait_reads(uint64_t count) {
    std::unique_lock lock(mutex());
    return cond().wait_for(lock, kWait, [count] { return reads() >= count; });
  }

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cond() {
    static std::condition_variable c;
    return c;
  }
  static uint64_t& reads() {
    static uint64_t n = 0;
    return n;
  }
  static std::atomic<bool>& stopping() {
    static std::atomic<bool> s{false};
    return s;
  }

  atcodec_ops_t ops_{};
  std::thread thread_;
};

}  // namespace atcmd_test
