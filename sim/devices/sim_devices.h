// The simulated board's GPIO bank, I2C buses with the power chip, button
// input device and PWM, registered at their system paths.
#pragma once

#include "sim/devices/button_input.h"
#include "sim/devices/gpio_bank.h"
#include "sim/devices/i2c_bus.h"
#include "sim/devices/power_chip.h"
#include "sim/devices/pwm.h"

// Creates the devices (once) and registers them at "/dev/gpio", "/dev/i2c-0",
// "/dev/i2c-1", "/dev/input/event0" and "/dev/pwm"; the power chip answers at
// 0x49 on "/dev/i2c-0". Returns 0.
int sim_devices_start();

namespace sim {

// The devices sim_devices_start registers, for the other simulated parts.
GpioBank& gpio_bank();
// Bus 0 ("/dev/i2c-0") or 1 ("/dev/i2c-1").
I2cBus& i2c_bus(int number);
PowerChip& power_chip();
ButtonInput& button_input();
Pwm& pwm();

}  // namespace sim
