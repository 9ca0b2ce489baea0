// The incident record of a raise, taken from the state record.
#include <algorithm>
#include <atomic>

#include "flight/main/emergency.h"
#include "flight/state/kelvane_state.h"
#include "platform/flash/flash_files.h"

int32_t emergency_write_record(uint32_t reason) {
  const kelvane_state_record_t& state = kelvane_state_record;
  emergency_record_t record{};
  record.reason = reason;
  // Other threads change the word as the record is taken.
  record.kelvane_state =
      std::atomic_ref(kelvane_state_record.kelvane_state).load(std::memory_order_relaxed);
  record.vbat = state.vbat;
  std::copy_n(state.accs, 3, record.accs);
  std::copy_n(state.gyros, 3, record.gyros);
  record.altitude = state.altitude;
  record.ctrl_state = emergency_links()->control_state();
  return flashmgr_append_emergency(&record);
}
