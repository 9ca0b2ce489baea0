// The diagnostic hook: every assertion and warning line of the OS layer goes
// through one replaceable printf-like function.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/os/sup_thread.h"

namespace {

std::atomic<sup_diag_hook_t> g_diag_hook{sup_system_diag_default};

// Warnings are short single lines; the rest of a longer one is cut.
constexpr int kWarnTextSize = 256;

const char* current_name_or_default() {
  const char* name = sup_thread_current_name();
  return name != nullptr ? name : "no name";
}

}  // namespace

int sup_system_set_diag(sup_diag_hook_t hook) {
  g_diag_hook.store(hook);
  return 0;
}

int sup_diag_print(const char* format, ...) {
  sup_diag_hook_t hook = g_diag_hook.load();
  if (hook == nullptr) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  int result = hook(format, args);
  va_end(args);
  return result;
}

int sup_system_diag_default(const char* format, va_list args) {
  if (format == nullptr) {
    sup_assert_line("sup_system_diag_default");
    return EINVAL;
  }
  int count = std::vfprintf(stderr, format, args);
  std::fflush(stderr);
  return count;
}

void sup_assert_line(const char* operation) {
  sup_diag_print("[EE] POS (thread %s (%p)) %s : assertion", current_name_or_default(),
                 static_cast<void*>(sup_thread_current()), operation);
}

void sup_warn_line(const char* format, ...) {
  // One hook call per line, so that a hook sees whole lines.
  char text[kWarnTextSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sup_diag_print("[WW] POS (thread %s (%p)) %s", current_name_or_default(),
                 static_cast<void*>(sup_thread_current()), text);
}
