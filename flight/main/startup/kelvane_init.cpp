#include "flight/main/startup/kelvane_init.h"

#include "flight/acquisition/acquisition.h"
#include "flight/state/kelvane_state.h"
#include "platform/config/config_store.h"
#include "platform/os/sup_sync.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// A remote configuration change shows in the state word until the save.
void mark_config_busy() {
  kelvane_state_set(STATE_CONFIG_BUSY, 1);
}

}  // namespace

int kelvane_init() {
  config_set_busy_hook(mark_config_busy);
  // Synchronous: every later step reads the record.
  config_init(0);
  config_bind_record(&config_record);
  sup_flag_init(&navdata_tick_flags);
  sup_flag_init(&video_start_flags);
  return sup_flag_init(&acq_start_flags);
}
