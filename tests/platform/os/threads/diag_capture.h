// Test support: collects every line the OS layer sends through its
// diagnostic hook.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/os/sup_thread.h"

class DiagCapture {
 public:
  DiagCapture() {
    clear();
    sup_system_set_diag(&DiagCapture::hook);
  }
  ~DiagCapture() { sup_system_set_diag(sup_system_diag_default); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex());
    return buffer();
  }
  void clear() {
    std::lock_guard lock(mutex());
    buffer().clear();
  }

 private:
  static int hook(const char* format, va_list args) {
    char line[512];
    int count = std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard lock(mutex());
    buffer() += line;
    return count;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& buffer() {
    static std::string b;
    return b;
  }
};

// The assertion and warning prefixes as the layer writes them for a thread.
inline std::string expected_prefix(const char* kind, const char* name, const void* record) {
  char text[128];
  std::snprintf(text, sizeof text, "[%s] POS (thread %s (%p)) ", kind, name, record);
  return text;
}
