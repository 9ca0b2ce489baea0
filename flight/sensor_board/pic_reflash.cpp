/*
 * Reprograms the sensor board while keeping its production and calibration records. The records go
 * from the board to the save file, the serial line is closed for the in-circuit programming and
 * opened again, and the records are then written back and read again to compare. The save file is
 * removed only at the end, so an interrupted run can be resumed from it.
 */
#include <cstring>

#include "flight/sensor_board/icsp.h"
#include "flight/sensor_board/pic_firmware.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"
#include "platform/os/os_memory.h"

namespace {

// The line comes back open whatever the outcome, so that the check goes on
// through real read and write functions.
int fail_reopened(const char* message, char* hex, int result) {
  syslog_printf(kLogAll, "%s", message);
  // The HEX buffer is released here, so a caller must not touch it after this return.
  os_free(hex);
  ouvrir_uart_pic();
  return result;
}

int fail(const char* message, int result) {
  syslog_printf(kLogAll, "%s", message);
  return result;
}

}  // namespace

int pic_reflash() {
  const pic_firmware_files_t& files = kPicFirmwareFiles;
  adc_link_t* link = adc_link();
  // Loaded before anything else, so that a missing file ends the work with the board untouched and
  // its line as it was.
  char* hex = pic_firmware_load_hex(files);
  if (hex == nullptr) {
    return -1;
  }

  pic_saved_records_t saved{};
  const bool resumed = pic_save_file_exists(files);
  bool have_records = false;
  if (resumed) {
    // After an interrupted run the board may have lost its records, so the saved copy is used and
    // the board is not asked.
    have_records = pic_save_file_read(files, &saved) == 0;
  } else {
    // Records that cannot be read are not saved nor written back: the board
    // keeps what the new firmware gives it, and the configuration keeps its own.
    have_records = vp_com_succeeded(pic_read_board_records(link->version, &saved));
    // The records must be on storage before programming starts; if they cannot be saved, the board
    // is left as it is.
    if (have_records && pic_save_file_write(files, saved) != 0) {
      os_free(hex);
      return -1;
    }
  }
  // pic_sync_production_config reads this flag and then keeps the configuration's values instead
  // of taking the board's.
  link->records_lost = have_records ? 0 : 1;

  int result = fermeture_uart_pic();
  if (!vp_com_succeeded(result)) {
    return fail_reopened("erreur fermeture_uart_pic\n", hex, result);
  }
  icsp_release_pins();
  result = icsp_program(hex);
  if (result != 0) {
    icsp_pulse(kIcspResetLine, kIcspResetPulseUs);
    return fail_reopened("fail icsp_program\n", hex, result);
  }
  icsp_pulse(kIcspResetLine, kIcspResetPulseUs);
  result = ouvrir_uart_pic();
  // No longer needed on either outcome; the failures below therefore use fail, which has no buffer
  // to release.
  os_free(hex);
  if (!vp_com_succeeded(result)) {
    return fail("fail ouvrir_uart_pic\n", result);
  }
  // The new firmware's version is needed first, because the calibration calls below depend on it.
  result = lecture_version_pic(&link->version);
  if (!vp_com_succeeded(result)) {
    return fail("fail set pic version\n", result);
  }
  if (!have_records) {
    if (resumed) {
      // This save file could not be read whole; left in place, it would make the next start resume
      // from it again.
      pic_save_file_remove(files);
    }
    return 0;
  }

  pic_production_record_t production{};
  // Takes the first 102 bytes of the 104-byte area, which are the record itself.
  std::memcpy(production.bytes, saved.production_area, sizeof production.bytes);
  result = ecriture_production_pic(link->version, &production);
  if (!vp_com_succeeded(result)) {
    return fail("fail ecrire production pic\n", result);
  }
  result = ecriture_calibration_pic(link->version, &saved.calibration);
  if (!vp_com_succeeded(result)) {
    return fail("fail lire calibration \n", result);
  }
  // Fresh buffers, so that the comparison is between what the board returns and what was sent.
  pic_production_record_t production_back{};
  result = lecture_production_pic(link->version, &production_back);
  if (!vp_com_succeeded(result)) {
    return fail("fail lire production\n", result);
  }
  pic_calibration_record_t calibration_back{};
  result = lecture_calibration_pic(link->version, &calibration_back);
  if (!vp_com_succeeded(result)) {
    return fail("fail verifie prouction\n", result);
  }
  if (pic_compare30(&calibration_back, &saved.calibration) != 0) {
    return fail("fail egalite calibration\n", -1);
  }
  if (pic_compare_production(&production_back, &production) != 0) {
    return -1;
  }
  // Reached only when both records compare equal. The failures after programming return earlier
  // and leave the file for the next attempt.
  pic_save_file_remove(files);
  return 0;
}
