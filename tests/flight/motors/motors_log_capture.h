// Collects the texts of the log lines written while it lives, through the
// log's trace hook (which receives the printed line's fields in order).
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/syslog.h"

class MotorsLogCapture {
 public:
  MotorsLogCapture() {
    std::lock_guard lock(mutex());
    texts().clear();
    syslog_set_trace_hook(&hook);
  }
  ~MotorsLogCapture() { syslog_set_trace_hook(nullptr); }
  MotorsLogCapture(const MotorsLogCapture&) = delete;
  MotorsLogCapture& operator=(const MotorsLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return texts();
  }

 private:
  // "%d.%06d  %s  %d  %d  %s\n": seconds, microseconds, thread name, kind,
  // thread id, text.
  static int hook(const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)va_arg(args, int);
    (void)va_arg(args, int);
    (void)va_arg(args, const char*);
    (void)va_arg(args, int);
    (void)va_arg(args, int);
    const char* text = va_arg(args, const char*);
    va_end(args);
    std::lock_guard lock(mutex());
    texts().emplace_back(text != nullptr ? text : "");
    return 0;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
};
