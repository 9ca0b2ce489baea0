/*
 * Sends the production record's bytes unchanged; the version argument is ignored.
 */
#include "flight/sensor_board/sensor_board.h"

int ecriture_production_pic(uint32_t /*version*/, const pic_production_record_t* record) {
  return adc_send_record(kAdcCmdWriteProduction, record->bytes, kPicProductionSize);
}
