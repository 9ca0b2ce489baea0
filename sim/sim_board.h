// The simulated board: the hardware this machine lacks, started before the
// program opens any device.
#pragma once

// Creates and registers the simulated devices and starts their threads.
// Returns 0, or an errno value when a part cannot start.
int sim_board_start();
