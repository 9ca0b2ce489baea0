// Test helpers: the OS layer's diagnostic lines captured as text, a thread
// that keeps interrupting another one with a signal, and a steady clock.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/sup_thread.h"

namespace sync_test {

inline uint64_t monotonic_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

inline std::mutex& diag_mutex() {
  static std::mutex mutex;
  return mutex;
}

inline std::string& diag_text() {
  static std::string text;
  return text;
}

inline int capture_diag(const char* format, va_list args) {
  char line[512];
  int count = std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(diag_mutex());
  diag_text() += line;
  return count;
}

// Every test of this fixture sees the diagnostic lines of its own run.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_diag();
    sup_system_set_diag(capture_diag);
  }
  void TearDown() override { sup_system_set_diag(sup_system_diag_default); }

  static void clear_diag() {
    std::lock_guard<std::mutex> lock(diag_mutex());
    diag_text().clear();
  }
  static std::string diag() {
    std::lock_guard<std::mutex> lock(diag_mutex());
    return diag_text();
  }
};

// A real-time signal that nothing else in these tests uses; its handler only
// counts, and is installed without SA_RESTART so blocking calls see EINTR.
inline std::atomic<int>& interrupt_count() {
  static std::atomic<int> count{0};
  return count;
}

inline void count_interrupt(int) {
  interrupt_count().fetch_add(1);
}

inline int interrupt_signal() {
  return SIGRTMIN + 3;
}

// Sends the interrupt signal to `target` every few milliseconds until stopped.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) : target_(target) {
    struct sigaction action {};
    action.sa_handler = count_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(interrupt_signal(), &action, nullptr);
    interrupt_count().store(0);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pthread_kill(target_, interrupt_signal());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Interrupter() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  static int count() { return interrupt_count().load(); }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sync_test
