/*
 * Supplies this program's range of rates; the result is 0 even when nothing was sent.
 */
#include "flight/main/control_port/config_callbacks.h"
#include "flight/sensor_board/sensor_board.h"

int config_changed_ultrasound_freq() {
  config_ultrasound_freq_send(kAdcCmdUltrasound22Hz, kAdcCmdUltrasound25Hz);
  return 0;
}
