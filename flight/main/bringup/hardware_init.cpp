// The flight program's bring-up. It reports success in every case: a board
// that cannot start one device still runs the rest, and each failure has
// been logged.
#include <iterator>

#include "flight/main/bringup/bringup.h"
#include "flight/sensor_board/pic_firmware.h"

int hardware_init(int32_t /*arg*/) {
  hardware_init_power_chip();
  buttons_init();
  pal_gpio_open_internal();
  hardware_init_gpio_lines(kBringupGpioDefaults, std::size(kBringupGpioDefaults));
  hardware_init_camera_clock(&kBringupCameraClock);
  pic_check_version();
  return 0;
}
