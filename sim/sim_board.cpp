#include "sim/sim_board.h"

#include "sim/airframe/sim_airframe.h"
#include "sim/devices/sim_devices.h"
#include "sim/motors/sim_motors.h"
#include "sim/sensor_mcu/sensor_mcu.h"
#include "sim/ubi/sim_ubi.h"

int sim_board_start() {
  // Each part registers its devices at their board paths.
  if (int result = sim_devices_start(); result != 0) {
    return result;
  }
  if (int result = sim_sensor_mcu_start(); result != 0) {
    return result;
  }
  if (int result = sim_motors_start(); result != 0) {
    return result;
  }
  // Last: it drives the sensor board's frames and the controllers' speeds.
  if (int result = sim_airframe_start(); result != 0) {
    return result;
  }
  if (int result = sim_ubi_start(); result != 0) {
    return result;
  }
  return 0;
}
