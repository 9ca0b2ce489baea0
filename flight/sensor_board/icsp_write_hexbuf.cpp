/*
 * Programs a HEX text, with the messages going to the system log.
 */
#include "flight/sensor_board/icsp.h"

int icsp_write_hexbuf(const char* text) {
  return icsp_write_hexbuf_with(text, icsp_report_log);
}
