/*
 * Asks the board for its production record, in the same way for every version.
 */
#include "flight/sensor_board/sensor_board.h"

int lecture_production_pic(uint32_t /*version*/, pic_production_record_t* out) {
  return adc_ask(kAdcCmdReadProduction, kPicProductionSize, out->bytes);
}
