/*
 * Reads a block of instructions, with the messages going to the system log.
 */
#include "flight/sensor_board/icsp.h"

int icsp_read_block(uint32_t address, uint32_t* out) {
  return icsp_read_block_with(address, out, icsp_report_log);
}
