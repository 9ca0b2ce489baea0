/*
 * Handles the files behind a reprogramming: the version number, the HEX text and the save file
 * that carries the board's records across it. The existence of the save file is itself a state,
 * meaning that a reprogramming is unfinished, so a failed write removes it. pic_read_board_records
 * fills the structure that pic_save_file_write stores and pic_save_file_read gives back.
 */
#include "flight/sensor_board/pic_firmware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"
#include "platform/os/os_memory.h"

namespace {

constexpr char kRecoveryFailed[] = "erreur recuperation des données de calibration\n";

void discard_partial(const pic_firmware_files_t& files) {
  // A partial file left here would pass for an unfinished reprogramming at the next start.
  std::remove(board_path(files.save).c_str());
}

// Common end of the failures in pic_save_file_write. A null prefix skips the system error text,
// and a null file means that there is no stream left to close.
int save_failed(const pic_firmware_files_t& files, FILE* file, const char* prefix) {
  if (prefix != nullptr) {
    // Printed before fclose and remove, which could change errno.
    std::perror(prefix);
  }
  if (file != nullptr) {
    std::fclose(file);
  }
  discard_partial(files);
  syslog_printf(kLogAll, "%s", kRecoveryFailed);
  return -1;
}

}  // namespace

bool pic_firmware_file_version(const pic_firmware_files_t& files, uint32_t* out) {
  FILE* file = std::fopen(board_path(files.version).c_str(), "r");
  unsigned int version = 0;
  // On failure the caller's value is left alone, because the number is read into a local first.
  const bool read = file != nullptr && std::fscanf(file, "%x", &version) == 1;
  if (file != nullptr) {
    std::fclose(file);
  }
  if (!read) {
    syslog_printf(kLogAll, "erreur fichier %s introuvable\n", files.version);
    return false;
  }
  *out = version;
  return true;
}

bool pic_save_file_exists(const pic_firmware_files_t& files) {
  struct stat info {};
  // Only existence counts here; a damaged file is noticed later, by pic_save_file_read.
  return ::stat(board_path(files.save).c_str(), &info) == 0;
}

int pic_save_file_read(const pic_firmware_files_t& files, pic_saved_records_t* out) {
  FILE* file = std::fopen(board_path(files.save).c_str(), "rb");
  if (file == nullptr) {
    return -1;
  }
  // Both parts must come in full, 104 + 30 = 134 bytes. After -1 the structure may be partly
  // filled.
  const bool whole = std::fread(out->production_area, 1, sizeof out->production_area, file) ==
                         sizeof out->production_area &&
                     std::fread(out->calibration.bytes, 1, sizeof out->calibration.bytes, file) ==
                         sizeof out->calibration.bytes;
  std::fclose(file);
  return whole ? 0 : -1;
}

int pic_save_file_write(const pic_firmware_files_t& files, const pic_saved_records_t& records) {
  FILE* file = std::fopen(board_path(files.save).c_str(), "wb");
  if (file == nullptr) {
    return save_failed(files, nullptr, nullptr);
  }
  if (std::fwrite(records.production_area, 1, sizeof records.production_area, file) !=
          sizeof records.production_area ||
      std::fwrite(records.calibration.bytes, 1, sizeof records.calibration.bytes, file) !=
          sizeof records.calibration.bytes) {
    return save_failed(files, file, nullptr);
  }
  // The order matters: fflush hands the stdio buffer to the system, and only then can fsync put
  // those bytes on storage.
  if (std::fflush(file) != 0) {
    return save_failed(files, file, "fflush :");
  }
  if (::fsync(fileno(file)) != 0) {
    return save_failed(files, file, "fsync :");
  }
  if (std::fclose(file) != 0) {
    // The stream is gone after fclose even when it fails, so it is not passed on to be closed
    // twice.
    return save_failed(files, nullptr, nullptr);
  }
  return 0;
}

int pic_save_file_remove(const pic_firmware_files_t& files) {
  return std::remove(board_path(files.save).c_str());
}

char* pic_firmware_load_hex(const pic_firmware_files_t& files) {
  FILE* file = std::fopen(board_path(files.hex).c_str(), "rb");
  if (file == nullptr) {
    syslog_printf(kLogAll, "erreur fichier %s introuvable\n", files.hex);
    return nullptr;
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    size = std::ftell(file);
  }
  char* text = nullptr;
  // An empty file, a failed seek, a failed allocation and a short read all end with text null and
  // share the one message below.
  if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
    // The extra byte holds the NUL that the HEX parser stops at.
    text = static_cast<char*>(os_malloc(static_cast<size_t>(size) + 1));
  }
  if (text != nullptr &&
      std::fread(text, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
    os_free(text);
    text = nullptr;
  }
  std::fclose(file);
  if (text == nullptr) {
    syslog_printf(kLogAll, "fichier %s mauvaise taille\n", files.hex);
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

int pic_read_board_records(uint32_t version, pic_saved_records_t* out) {
  // The production record fills 102 of the area's 104 bytes; clearing first makes the last two 0
  // in the save file.
  std::memset(out, 0, sizeof *out);
  pic_production_record_t production{};
  int result = lecture_production_pic(version, &production);
  if (vp_com_succeeded(result)) {
    std::memcpy(out->production_area, production.bytes, sizeof production.bytes);
    // The calibration record is asked for only when the production record came through, so success
    // means that both are held.
    result = lecture_calibration_pic(version, &out->calibration);
  }
  if (!vp_com_succeeded(result)) {
    std::perror("lecture_production_pic:");
  }
  return result;
}
