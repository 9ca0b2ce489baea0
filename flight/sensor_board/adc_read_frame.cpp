#include "flight/navdata/navdata.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

int adc_read_frame(adc_frame_t* frame) {
  adc_link_t* link = adc_link();
  if (link->version < kPicVersionFrames) {
    // An older board sends another frame: fail as a silent board would, so
    // that the cycle is not run again at once on the previous frame.
    syslog_printf(kLogStdout, "unsupported ADC frame version\n");
    os_delay_us(static_cast<uint32_t>(link->read_budget_us));
    return -1;
  }
  uint8_t bytes[kAdcFrameSize];
  bool timed_out = false;
  const int result = pic_read_timed(static_cast<int32_t>(kAdcFrameSize), bytes, &timed_out);
  if (timed_out) {
    syslog_printf(kLogAll, "!!! ADC timeout !!!\n");
    kelvane_state_set(STATE_ADC_TIMEOUT | STATE_EMERGENCY, 1);
    kelvane_state_set(STATE_ACQ_ON, 0);
    navdata_set_ctrl_state(0, 0);
    return -1;
  }
  if (vp_com_succeeded(result)) {
    adc_frame_decode(bytes, frame);
  }
  return result;
}
