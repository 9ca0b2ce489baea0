#include "flight/main/startup/master_thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "flight/acquisition/acquisition.h"
#include "flight/main/emergency.h"
#include "flight/main/startup/start_info.h"
#include "flight/motors/motors_boot.h"
#include "flight/state/kelvane_state.h"
#include "platform/com/vp_com_server.h"
#include "platform/flash/flashmgr.h"
#include "platform/log/syslog.h"
#include "platform/os/sup_mutex.h"
#include "programs/kelvane/app_hooks.h"

namespace {

// The table starts the Acquisition thread first and it stores its handle
// before anything else, so this wait only covers a slow scheduler.
constexpr uint64_t kReleasePollMs = 10;
constexpr int kReleasePolls = 500;

void clear_earlier_state() {
  std::atomic_ref<uint32_t> word(kelvane_state_record.kelvane_state);
  uint32_t old = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(old, (old & kMasterStateKeepMask) | STATE_COM_WATCHDOG,
                                     std::memory_order_relaxed)) {
  }
}

void init_request(flash_request_t* request) {
  sup_mutex_init(&request->mutex, 0);
  sup_cond_init(&request->cond, &request->mutex);
}

void release_acquisition() {
  for (int i = 0; i < kReleasePolls && acquisition_start_word() != 0; ++i) {
    if (acquisition_release() == 0) {
      return;
    }
    sup_thread_delay(kReleasePollMs);
  }
}

}  // namespace

void master_thread_body(void* /*arg*/) {
  kelvane_state_record_t& record = kelvane_state_record;
  clear_earlier_state();
  emergency_clear(emergency_get_flags());
  // Only these two loads are waited for; the Acquisition thread waits for
  // the user trims after its release, so nobody waits on them yet.
  init_request(&record.user_trims);
  init_request(&record.accs_infos);
  flashmgr_request_load_fact_trims(&record.factory_trims);
  flashmgr_request_load_trims(&record.user_trims);
  flashmgr_request_load_fact_accs(&record.factory_accs_infos);
  flashmgr_request_load_accs(&record.accs_infos);
  motors_init();
  kelvane_state_set(STATE_NAVDATA_BOOTSTRAP, 1);
  if (vp_com_wait_server_ready(kMasterServerWaitMs) != 0) {
    syslog_printf(kLogAll, "%s", kMasterServerFailedText);
    syslog_printf(kLogAll, "%s", kMasterWifiModuleText);
    app_hook_error(0);
    kelvane_print_start_info(0);
    // The other threads keep running: end at once rather than run the
    // static destructors under them.
    std::fflush(nullptr);
    _exit(kMasterServerFailureStatus);
  }
  app_bind_velocity_estimate(kelvane_get_vision_record());
  release_acquisition();
  kelvane_report_emergencies();
  kelvane_report_exceptions();
  app_hook_started();
}
