// The motor cut-out and the re-arm sequence.
#include "flight/main/bringup/cutout.h"

#include "flight/main/emergency.h"
#include "flight/motors/motors.h"
#include "flight/state/kelvane_state.h"
#include "platform/drivers/gpio.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace {

constexpr int32_t kControlEmergencyState = 0;

}  // namespace

// STATE_CUTOUT is set first and serves as the latch that motors_cutout_check tests: while it stays
// set, a line still reading 1 is not handled again.
void motors_cutout_detected() {
  kelvane_state_set(STATE_CUTOUT, 1);
  emergency_links()->control_set_state(kControlEmergencyState);
  syslog_printf(kLogAll, "PWM motor cutout detected\n");
  kelvane_state_set(STATE_EMERGENCY, 1);
}

int32_t motors_cutout_check() {
  // Any reading other than exactly 1 counts as no cut-out.
  if (pal_gpio_read(kMotorsCutoutGpio) != 1 || kelvane_state_test(STATE_CUTOUT) != 0) {
    return 0;
  }
  motors_cutout_detected();
  return 1;
}

int32_t motors_rearm_with(uint32_t wait_ms) {
  pal_gpio_config(kMotorsCutoutGpio, kPalGpioModeInput);
  pal_gpio_config(kMotorsRearmGpio, kPalGpioModeHigh);
  pal_gpio_set(kMotorsRearmGpio);
  os_delay_ms(wait_ms);
  // The low part of the pulse lasts wait_ms; after the final rising edge the start bytes follow
  // without a further wait.
  pal_gpio_clear(kMotorsRearmGpio);
  os_delay_ms(wait_ms);
  pal_gpio_set(kMotorsRearmGpio);
  return motors_send_start();
}
