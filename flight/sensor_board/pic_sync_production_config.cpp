#include "flight/sensor_board/sensor_board.h"
#include "platform/config/config_store.h"

int pic_sync_production_config() {
  adc_link_t* link = adc_link();
  // A record that was not read, or a board that lost its records, holds
  // nothing the configuration may take.
  if (link->production_valid == 0 || link->records_lost != 0) {
    return 0;
  }
  pic_production_record_t from_config{};
  pic_production_from_config(&from_config);
  if (pic_compare_production(&from_config, &link->board_production) != 0) {
    pic_production_to_config(&link->board_production, true);
    config_request_save();
  }
  return 0;
}
