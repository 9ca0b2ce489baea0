#include "sim/sim_board.h"

int sim_board_start() {
  // Devices register here as they are built.
  return 0;
}
