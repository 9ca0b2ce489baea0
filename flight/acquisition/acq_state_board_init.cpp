// The board start: the firmware version kept in the configuration, the
// ultrasound rate and the start of the frame stream.
#include "flight/acquisition/acquisition.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Firmware that knows the ultrasound rate commands.
constexpr int32_t kPicVersionUltrasound = 0x40009;
constexpr uint32_t kVersionLowBytes = 0x00FFFFFF;
constexpr int kHardVersionShift = 18;

// The configuration value is the client's: only the two rate commands go to
// the board.
bool is_ultrasound_command(int32_t value) {
  return value == kAdcCmdUltrasound22Hz || value == kAdcCmdUltrasound25Hz;
}

}  // namespace

int32_t acq_state_board_init(void* /*context*/) {
  // The bring-up opens the link before the loop is released.
  while (adc_get_link_state() < kAdcLinkOpen) {
    os_delay_us(kAcqLinkPollUs);
  }
  const uint32_t version = pic_get_version();
  const uint8_t hard_version = pic_get_hard_version();
  // The stored value carries the hardware version, so a board whose version
  // bits differ is written again at every start.
  if (version != static_cast<uint32_t>(config_get_pic_version())) {
    config_set_pic_version(static_cast<int32_t>(
        (version & kVersionLowBytes) | static_cast<uint32_t>(hard_version) << kHardVersionShift));
    config_request_save();
  }
  kelvane_state_set(STATE_SENSOR_READY, 1);
  syslog_printf(kLogAll, "HARD VERSION %02x\n", hard_version);
  const int32_t ultrasound = config_get_ultrasound_freq();
  if (config_get_pic_version() > kPicVersionUltrasound && is_ultrasound_command(ultrasound)) {
    adc_send_command(ultrasound);
  }
  const int result = adc_send_command(kAdcCmdStart);
  acquisition_links()->print_start_info(1);
  return vp_com_succeeded(result) ? kAcqStateFrame : kAcqStateIdle;
}
