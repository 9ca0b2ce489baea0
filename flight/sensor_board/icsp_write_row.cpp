/*
 * Writes one program row, with the messages going to the system log.
 */
#include "flight/sensor_board/icsp.h"

int icsp_write_row(uint32_t address, const uint32_t* words) {
  return icsp_write_row_with(address, words, icsp_report_log);
}
