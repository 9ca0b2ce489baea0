// Collects the texts that reach the system log's trace output, one entry per
// log call, without the time and thread columns.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/syslog.h"

namespace log_probe {

inline std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

inline std::vector<std::string>& texts() {
  static std::vector<std::string> lines;
  return lines;
}

// The trace hook gets the console line's format and its six fields; the
// text is the last one.
inline int record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_arg(args, int);          // seconds
  va_arg(args, int);          // microseconds
  va_arg(args, const char*);  // thread name
  va_arg(args, int);          // kind
  va_arg(args, int);          // thread id
  const char* text = va_arg(args, const char*);
  va_end(args);
  std::lock_guard guard(lock());
  texts().emplace_back(text);
  return 0;
}

// Installs the probe for the scope of a test.
class Scope {
 public:
  Scope() {
    std::lock_guard guard(lock());
    texts().clear();
    syslog_set_trace_hook(record);
  }
  ~Scope() { syslog_set_trace_hook(nullptr); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard guard(lock());
    return texts();
  }
};

}  // namespace log_probe
