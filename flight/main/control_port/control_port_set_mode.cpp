#include "flight/main/control_port/control_port.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

int control_port_set_mode(int32_t mode, uint32_t size) {
  control_port_state_t& s = control_port_state;
  // A cancel is taken even in the middle of a transfer.
  if (mode == kControlModeCancel) {
    control_port_lock_t lock;
    control_port_end_transfer();
    return 0;
  }
  if (mode < kControlModeInstallUpdate || mode > kControlModeSendConfig) {
    return 1;
  }
  int sent = 0;
  {
    control_port_lock_t lock;
    if (s.mode != kControlModeIdle) {
      return 1;
    }
    if (mode == kControlModeUploadFirmware && size > kControlUploadMaxBytes) {
      syslog_printf(kLogAll, "Control socket refused a file of %u bytes\n", size);
      return 1;
    }
    control_port_arm(mode, size);
    switch (mode) {
      case kControlModeInstallUpdate:
        control_port_take_input();
        kelvane_state_set(STATE_CONFIG_BUSY, 1);
        break;
      case kControlModeUploadFirmware:
        control_port_take_input();
        kelvane_state_set(STATE_CONFIG_BUSY, 1);
        return control_port_open_file(kControlFirmwareFile) == 0 ? 0 : 1;
      case kControlModeBusy:
        kelvane_state_set(STATE_CONFIG_BUSY, 1);
        return 0;
      default:
        kelvane_state_set(STATE_CONFIG_BUSY, 1);
        sent = control_port_send_config();
        kelvane_state_set(STATE_CONFIG_BUSY, 0);
        s.mode = kControlModeIdle;
        break;
    }
  }
  if (mode == kControlModeSendConfig) {
    os_delay_ms(kControlSettleMs);
    return sent == 0 ? 0 : 1;
  }
  // The package is read whole: the port stays free meanwhile. Mode 1 stays
  // armed until a disconnect, a cancel or its announced bytes, but the
  // pilot's input is given back at once.
  control_port_install_update();
  control_port_lock_t lock;
  kelvane_state_set(STATE_CONFIG_BUSY, 0);
  control_port_release_input();
  return 0;
}
