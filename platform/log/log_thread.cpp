/*
 * Dumps the stored log on standard output each time its thread is woken, everything on the first
 * wake and syslog_dump_current on later ones.
 */
#include "platform/log/log_thread.h"

#include <unistd.h>

#include <atomic>

#include "platform/flash/flash_files.h"
#include "platform/log/syslog_store.h"
#include "platform/os/os_wrappers.h"

namespace {

std::atomic<sup_thread_t*> s_self{nullptr};

}  // namespace

void log_thread_body(void* /*arg*/) {
  sup_thread_t* self = os_thread_self();
  if (self == nullptr) {
    // Only a thread of the OS layer can park itself.
    return;
  }
  // Published before the first suspend, so that log_thread_wake has a record to resume.
  s_self = self;
  bool first = true;
  for (;;) {
    os_thread_suspend(self);
    flashmgr_prepare();
    if (first) {
      syslog_dump_all();
      first = false;
    } else {
      syslog_dump_current();
    }
    sync();
  }
}

int log_thread_wake() {
  sup_thread_t* self = s_self.load();
  return self != nullptr ? os_thread_resume(self) : -1;
}

sup_thread_t* log_thread_record() {
  return s_self.load();
}
