// The AT*REF input word decoder.
#include <cstdint>

#include "flight/control/control.h"
#include "flight/main/emergency.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "platform/log/syslog.h"

namespace {

int32_t field(uint32_t word, int shift) {
  return static_cast<int32_t>((word >> shift) & kUiFieldMask) - 1;
}

int32_t bit(uint32_t word, int index) {
  return static_cast<int32_t>((word >> index) & 1U);
}

}  // namespace

void ui_decode_input(uint32_t word) {
  const int32_t pitch = field(word, kUiPitchShift);
  const int32_t roll = field(word, kUiRollShift);
  // The discrete axes take over from the steering values even while locked.
  if (pitch != 0 || roll != 0) {
    control_set_pcmd_source(kControlSourceRef);
  }
  const int32_t emergency = bit(word, kUiEmergencyBit);
  // A rising edge of the emergency bit; while locked the stored bit never
  // changes, so each word repeats the raise, which holds once raised.
  if (emergency != 0 && ui_load(user_input.emergency) == 0) {
    emergency_raise(kEmergencyUser, kUiEmergencySource, kUiEmergencyLine);
  }
  if (ui_load(user_input_lock) != 0) {
    return;
  }
  ui_store(user_input.pitch, pitch);
  ui_store(user_input.roll, roll);
  ui_store(user_input.input18, field(word, kUiInput18Shift));
  ui_store(user_input.input20, field(word, kUiInput20Shift));
  ui_store(user_input.input22, field(word, kUiInput22Shift));
  ui_store(user_input.yaw, bit(word, kUiYawPlusBit) - bit(word, kUiYawMinusBit));
  ui_store(user_input.vertical, bit(word, kUiGazPlusBit) - bit(word, kUiGazMinusBit));
  const int32_t start = bit(word, kUiStartBit);
  if (start != ui_load(user_input.start)) {
    syslog_printf(kLogAll, "Start pressed - start value is %d\n", start);
  }
  ui_store(user_input.bit0, bit(word, kUiBit0));
  ui_store(user_input.bit2, bit(word, kUiBit2));
  ui_store(user_input.emergency, emergency);
  ui_store(user_input.start, start);
  kelvane_state_set(STATE_START, start);
  ui_stage_navdata();
}
