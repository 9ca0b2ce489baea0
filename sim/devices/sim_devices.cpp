/*
 * Builds the simulated devices on first use and hands out references to that one set, so the
 * accessors work before or after sim_devices_start puts the devices at their paths.
 */
#include "sim/devices/sim_devices.h"

namespace sim {

namespace {

// Made once and never destroyed: the program's threads use them until the
// process ends.
struct devices_t {
  GpioBank gpio;
  I2cBus bus0{"/dev/i2c-0"};
  I2cBus bus1{"/dev/i2c-1"};
  PowerChip power_chip;
  ButtonInput buttons;
  Pwm pwm;
};

devices_t& devices() {
  // Initialization of a local static is thread-safe, so racing first callers get the same set.
  static devices_t* made = new devices_t;
  return *made;
}

}  // namespace

GpioBank& gpio_bank() {
  return devices().gpio;
}

I2cBus& i2c_bus(int number) {
  // Any number but 1 gives bus 0.
  return number == 1 ? devices().bus1 : devices().bus0;
}

PowerChip& power_chip() {
  return devices().power_chip;
}

ButtonInput& button_input() {
  return devices().buttons;
}

Pwm& pwm() {
  return devices().pwm;
}

}  // namespace sim

int sim_devices_start() {
  sim::devices_t& made = sim::devices();
  sim::register_device("/dev/gpio", &made.gpio);
  made.bus0.attach(sim::PowerChip::kAddress, &made.power_chip);
  made.bus0.install();
  made.bus1.install();
  sim::register_device("/dev/input/event0", &made.buttons);
  sim::register_device("/dev/pwm", &made.pwm);
  return 0;
}
