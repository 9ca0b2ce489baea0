// Start-up of the four controllers, one at a time on the shared line: the
// image (a new "/firmware/BLC.hex" is flashed into every controller, else
// the backup is only checked against), each controller's boot, and the
// agreement of their software versions. Only then is the line ready.
#include "flight/main/emergency.h"
#include "flight/motors/motors_boot.h"
#include "flight/state/kelvane_state.h"
#include "platform/drivers/gpio.h"
#include "platform/flash/flash_files.h"
#include "platform/log/syslog.h"
#include "platform/os/os_memory.h"
#include "platform/os/os_wrappers.h"

namespace {

constexpr char kEmergencySource[] = "motors";

void select_none() {
  for (int32_t gpio : kBlcSelectGpio) {
    pal_gpio_config(gpio, kPalGpioModeHigh);
  }
}

// Boots each controller with only its own select line in mode 0; the
// results ORed.
int boot_all(const uint8_t* image, const uint8_t* sums, uint32_t flags) {
  int result = 0;
  for (int k = 0; k < kMotorCount; ++k) {
    if (k > 0) {
      os_delay_ms(kBlcSelectSettleMs);
      pal_gpio_config(kBlcSelectGpio[k - 1], kPalGpioModeHigh);
    }
    pal_gpio_config(kBlcSelectGpio[k], kPalGpioModeInput);
    os_delay_ms(kBlcSelectSettleMs);
    result |= motors_boot_motor(k + 1, image, sums, flags, &motors_driver.info[k]);
  }
  os_delay_ms(kBlcSelectSettleMs);
  pal_gpio_config(kBlcSelectGpio[kMotorCount - 1], kPalGpioModeHigh);
  return result;
}

// Every controller must answer and run motor 1's software version.
int check_agreement(bool* reflash) {
  int result = 0;
  const blc_info_t* info = motors_driver.info;
  for (int k = 0; k < kMotorCount; ++k) {
    if (info[k].state == kBlcStateNoAnswer) {
      syslog_printf(kLogAll, "BLC motor %d dead\n", k + 1);
      result = -1;
    }
  }
  for (int k = 0; k < kMotorCount; ++k) {
    if (info[k].state == kBlcStateVersionRead && info[k].soft_major == info[0].soft_major &&
        info[k].soft_minor == info[0].soft_minor) {
      motors_store_versions(k);
    } else {
      result = -1;
      *reflash = true;
    }
  }
  return result;
}

}  // namespace

int motors_init() {
  motors_driver.ready.store(0);
  pal_gpio_clear(kBlcRearmGpio);
  select_none();

  int result = 0;
  bool reflash = false;
  uint32_t flags = 0;
  uint8_t* sums = nullptr;
  uint8_t* image = motors_load_hex();
  if (image != nullptr) {
    syslog_printf(kLogAll, "BLC new hex available\n");
    flags = kBlcFlash;
  } else {
    flashmgr_restore_blc_backup();
    image = motors_load_hex();
    flashmgr_backup_blc_hex();
    if (image != nullptr) {
      syslog_printf(kLogAll, "BLC backup hex available\n");
      flags = kBlcCheckMemory;
    } else {
      syslog_printf(kLogAll, "BLC fails to load hex\n");
      result = -1;
    }
  }
  const bool loaded = image != nullptr;
  if (loaded) {
    sums = motors_page_checksums(image);
    if (sums == nullptr) {
      syslog_printf(kLogAll, "BLC failed to allocate parsed memory\n");
      syslog_printf(kLogAll, "BLC fails to load hex\n");
      result = -1;
    }
  }
  if (result == 0) {
    result = motors_open_serial();
  }
  if (result == 0) {
    result = boot_all(image, sums, flags);
    result |= check_agreement(&reflash);
  }

  os_free(sums);
  os_free(image);
  if (loaded && result == 0) {
    flashmgr_backup_blc_hex();
  }
  if (reflash) {
    syslog_printf(kLogAll, "BLC reflash required, perform off/on cycle\n");
    flashmgr_restore_blc_backup();
  }

  for (int32_t gpio : kBlcSelectGpio) {
    pal_gpio_config(gpio, kPalGpioModeInput);
  }
  os_delay_ms(kBlcSelectSettleMs);

  if (result != 0) {
    emergency_raise(kBlcEmergency, kEmergencySource, kBlcEmergencyLine);
  } else {
    motors_driver.ready.store(1);
    kelvane_state_set(STATE_MOTORS_PROBLEM, 0);
  }
  return result;
}
