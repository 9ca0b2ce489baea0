/*
 * Reads the configuration record when a key changes and passes the value on, demo navdata to the
 * state bits and the ultrasound rate to the sensor board. The rate is checked before any waiting,
 * so a refused one returns at once.
 */
#include "flight/main/control_port/config_callbacks.h"

#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "platform/os/os_wrappers.h"
#include "programs/kelvane/config/config_table.h"

int config_changed_navdata_demo() {
  kelvane_state_set(STATE_NAVDATA_DEMO, config_record.navdata_demo != 0 ? 1 : 0);
  kelvane_state_set(STATE_NAVDATA_BOOTSTRAP, 0);
  return 0;
}

int config_ultrasound_freq_send(int32_t lowest, int32_t highest) {
  // Only the low 16 bits count: a version of 0x10003 gives 3, above the minimum of 2, so the rate
  // goes on to the range check.
  const uint32_t firmware = static_cast<uint32_t>(config_record.pic_version) & 0xFFFFu;
  const int32_t rate = config_record.ultrasound_freq;
  if (firmware <= kUltrasoundFreqFirmwareMin || rate < lowest || rate > highest) {
    return -1;
  }
  // The board takes commands once its line is open.
  while (adc_get_link_state() < kUltrasoundFreqLinkReady) {
    os_delay_us(kUltrasoundFreqPollUs);
  }
  adc_send_command(rate);
  return 0;
}
