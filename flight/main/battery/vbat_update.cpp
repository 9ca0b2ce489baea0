// The battery rule of the flight program. After a flight has begun, the level
// shown may not rise in flight above the level it had when it landed (a
// loaded pack sags, an unloaded one recovers), and on the ground it may only
// fall.
#include <algorithm>

#include "flight/main/battery/battery.h"
#include "flight/main/emergency.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "programs/kelvane/config/config_table.h"

namespace {

constinit vbat_levels_t g_levels{};

}  // namespace

void vbat_update(uint32_t mv, uint32_t filtered_mv) {
  vbat_update_with(&g_levels, mv, filtered_mv);
}

void vbat_update_with(vbat_levels_t* levels, uint32_t mv, uint32_t filtered_mv) {
  const uint32_t threshold =
      config_get_flight_without_shell() != 0 ? kVbatWarnLevelWithoutShell : kVbatWarnLevelWithShell;
  const bool flying = kelvane_state_test(STATE_FLYING) != 0;
  if (flying) {
    levels->has_flown = 1;
  }
  kelvane_state_record_t& state = kelvane_state_record;
  if (filtered_mv <= kVbatMinMv) {
    battery_links()->error_hook(0);
    state.vbat = static_cast<int32_t>(kVbatMinMv);
  } else if (filtered_mv >= kVbatMaxMv) {
    levels->raw = kVbatFullLevel;
    state.vbat = static_cast<int32_t>(kVbatMaxMv);
  } else {
    levels->raw = vbat_level_of(filtered_mv);
    if (levels->has_flown != 1) {
      levels->reported = levels->raw;
      levels->ceiling = levels->raw;
    } else if (flying) {
      levels->raw = std::min(levels->raw, levels->ceiling);
      levels->reported = levels->raw;
    } else {
      if (levels->raw <= levels->reported) {
        levels->reported = levels->raw;
      }
      levels->ceiling = levels->reported;
    }
    if (levels->reported == 0) {
      emergency_raise(kEmergencyBattery, "kelvane", kVbatEmergencyLine);
      levels->raw = 0;
    } else if (kelvane_state_test(STATE_VBAT_LOW) == 0 && levels->raw <= threshold) {
      syslog_printf(kLogStdout, "\n *********   VBAT LOW WARNING ********* \n\n");
      kelvane_state_set(STATE_VBAT_LOW, 1);
    }
    state.vbat = static_cast<int32_t>(filtered_mv);
  }
  navdata_set_battery(static_cast<int32_t>(mv), static_cast<int32_t>(levels->reported));
}
