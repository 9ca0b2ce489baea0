#include "flight/sensor_board/pic_firmware.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"

int pic_check_version() {
  const pic_firmware_files_t& files = kPicFirmwareFiles;
  adc_link_t* link = adc_link();
  link->version = 0;
  link->production_valid = 0;
  link->records_lost = 0;
  int result = ouvrir_uart_pic();
  uint32_t file_version = 0;
  const bool have_file = pic_firmware_file_version(files, &file_version);
  // A save file means the last reprogramming did not finish: the version
  // stays 0 so that it is resumed. Without a version file nothing is
  // reprogrammed, and the board's own version is what the frames need.
  if (!have_file || !pic_save_file_exists(files)) {
    result = adc_send_command(kAdcCmdStop);
    lecture_version_pic(&link->version);
  }
  if (have_file) {
    syslog_printf(kLogAll, "version actuelle du PIC %x, version du UPK %x\n", link->version,
                  file_version);
    if (link->version != file_version) {
      pic_reflash();
    }
  }
  if (vp_com_succeeded(lecture_production_pic(link->version, &link->board_production))) {
    link->production_valid = 1;
  }
  if (link->version >= kPicVersionHardVersion && vp_com_succeeded(result)) {
    uint8_t hard_version = 0;
    if (vp_com_succeeded(adc_ask(kAdcCmdHardVersion, 1, &hard_version))) {
      link->hard_version = hard_version;
    }
  }
  link->state = kAdcLinkOpen;
  return result;
}
