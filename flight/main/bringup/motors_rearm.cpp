// The flight program's re-arm: the controllers take a 1 ms pulse.
#include "flight/main/bringup/cutout.h"

int32_t motors_rearm() {
  return motors_rearm_with(kMotorsRearmWaitMs);
}
