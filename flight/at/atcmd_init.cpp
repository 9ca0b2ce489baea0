// The flight program's protocol: its twenty commands, each with the sequence
// number as its first argument.
#include "flight/at/atcmd.h"

// Binds the text pattern of each command to the handler that takes its arguments in the same
// order, so the conversions in a pattern must match what the handler reads. AT*GAIN, for example,
// has twelve %d: the sequence number and eleven gains. A row added without raising
// kAtcmdCommandCount does not compile; one removed without lowering it leaves a null entry at the
// end.
const std::array<atcmd_command_t, kAtcmdCommandCount> kAtcmdCommands{{
    {"AT*REF=%d,%d\r", atcmd_handle_ref},
    {"AT*PMODE=%d,%d\r", atcmd_handle_pmode},
    {"AT*MISC=%d,%d,%d,%d,%d\r", atcmd_handle_misc},
    {"AT*GAIN=%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\r", atcmd_handle_gain},
    {"AT*ANIM=%d,%d,%d\r", atcmd_handle_anim},
    {"AT*VISP=%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\r", atcmd_handle_visp},
    {"AT*VISO=%d,%d\r", atcmd_handle_viso},
    {"AT*CAP=%d\r", atcmd_handle_cap},
    {"AT*ZAP=%d,%d\r", atcmd_handle_zap},
    {"AT*CAD=%d,%d,%d\r", atcmd_handle_cad},
    {"AT*FTRIM=%d\r", atcmd_handle_ftrim},
    {"AT*MTRIM=%d,%d,%d,%d\r", atcmd_handle_mtrim},
    {"AT*POL=%d,%d,%d,%d,%d,%d\r", atcmd_handle_pol},
    {"AT*PCMD=%d,%d,%d,%d,%d,%d\r", atcmd_handle_pcmd},
    {"AT*CONFIG=%d,\"%s\",\"%s\"\r", atcmd_handle_config},
    {"AT*CTRL=%d,%d,%d\r", atcmd_handle_ctrl},
    {"AT*LED=%d,%d,%d,%d\r", atcmd_handle_led},
    {"AT*COMWDG=%d\r", atcmd_handle_comwdg},
    {"AT*PWM=%d,%d,%d,%d,%d\r", atcmd_handle_pwm},
    {"AT*AFLIGHT=%d,%d\r", atcmd_handle_aflight},
}};

int32_t atcmd_init() {
  return atcmd_register(kAtcmdCommands.data(), kAtcmdCommands.size());
}
