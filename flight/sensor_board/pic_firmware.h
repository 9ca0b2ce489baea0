// The sensor board's firmware check at start and its reprogramming through
// the in-circuit programming port, keeping the board's production and
// calibration records across it in a save file.
//
// pic_check_version and pic_reflash sit in files of their own (other
// programs link their own versions); the file helpers below take the file
// names as data.
#pragma once

#include <cstdint>

#include "flight/sensor_board/pic_records.h"

struct pic_firmware_files_t {
  const char* hex;      // the program, Intel HEX
  const char* version;  // the program's version, one hexadecimal number
  const char* save;     // the board's records while a reprogramming is under way
};

inline constexpr pic_firmware_files_t kPicFirmwareFiles = {
    "/firmware/ADC/KELVANE.hex",
    "/firmware/ADC/KELVANE.txt",
    "/firmware/ADC/save_calibration",
};

// Opens the line, reprograms the board when its firmware differs from the
// file's, reads its production record and hardware version. Returns the
// line-open result, or the stop command's.
int pic_check_version();
// 0 on success.
int pic_reflash();

// The records kept across a reprogramming: the production record's 104-byte
// area, then the calibration record (134 bytes in the save file).
struct pic_saved_records_t {
  uint8_t production_area[kPicProductionAreaSize];
  pic_calibration_record_t calibration;
};

// The file's version. False, after "erreur fichier %s introuvable\n", when
// the file is missing or holds no number.
bool pic_firmware_file_version(const pic_firmware_files_t& files, uint32_t* out);
bool pic_save_file_exists(const pic_firmware_files_t& files);
// 0, or -1 when the file cannot be read whole.
int pic_save_file_read(const pic_firmware_files_t& files, pic_saved_records_t* out);
// Writes and syncs the save file; 0, or -1 after the messages (no partial
// file is left behind).
int pic_save_file_write(const pic_firmware_files_t& files, const pic_saved_records_t& records);
int pic_save_file_remove(const pic_firmware_files_t& files);
// The HEX text, NUL-terminated, in a buffer to release with os_free; NULL
// after the message when it is missing or empty.
char* pic_firmware_load_hex(const pic_firmware_files_t& files);
// Reads both records from the board; 0, or the failing read's result after
// the system error text.
int pic_read_board_records(uint32_t version, pic_saved_records_t* out);
