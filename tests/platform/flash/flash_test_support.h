// A clean board root for each test and a few file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/flash/flashmgr.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace flash_test {

inline std::string host_path(const char* system_path) {
  return board_path(system_path).c_str();
}

inline bool exists(const char* system_path) {
  return std::filesystem::exists(host_path(system_path));
}

inline std::string read_file(const char* system_path) {
  std::ifstream in(host_path(system_path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const char* system_path, const std::string& bytes) {
  std::ofstream out(host_path(system_path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// What the trace hook was given, formatted.
inline std::string& trace_text() {
  static std::string text;
  return text;
}

inline int capture_trace(const char* format, ...) {
  // Off the stack: the log's threads have small ones.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> line(static_cast<size_t>(n) + 1);
  vsnprintf(line.data(), line.size(), format, again);
  va_end(again);
  trace_text() += line.data();
  return n;
}

// The texts of the log lines on standard output, without their stamps.
inline std::vector<std::string> log_texts(const std::string& out) {
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      end = out.size();
    }
    std::string line = out.substr(start, end - start);
    // "s.us  name  kind  tid  text"
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find("  ", at);
      if (at != std::string::npos) {
        at += 2;
      }
    }
    texts.push_back(at == std::string::npos ? line : line.substr(at));
    start = end + 1;
  }
  return texts;
}

// Serves the next waiting request on this thread; a test that expects one
// fails instead of blocking when none waits.
inline bool serve_waiting() {
  if (flashmgr_pending_count() == 0) {
    ADD_FAILURE() << "no request waits in the mailbox";
    return false;
  }
  return flashmgr_serve_next() == 0;
}

// Each test starts with empty data and firmware folders and a fresh mailbox.
class FlashRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run by hand without a root of its own, a test must not empty the
    // shared default root.
    if (getenv("KELVANE_ROOT") == nullptr) {
      std::string own = "/tmp/kelvane-test-root-" + std::to_string(getpid());
      setenv("KELVANE_ROOT", own.c_str(), 1);
    }
    for (const char* folder : {"/data", "/firmware"}) {
      std::filesystem::remove_all(host_path(folder));
      std::filesystem::create_directories(host_path(folder));
    }
    ASSERT_EQ(flashmgr_mailbox_create(), 0);
    syslog_set_trace_hook(capture_trace);
    trace_text().clear();
  }
  void TearDown() override {
    flashmgr_mailbox_destroy();
    syslog_set_trace_hook(nullptr);
    flashmgr_set_without_shell_hook(nullptr);
  }

  static void init_request(flash_request_t* request) {
    os_mutex_init(&request->mutex);
    os_cond_init(&request->cond, &request->mutex);
  }
};

}  // namespace flash_test
