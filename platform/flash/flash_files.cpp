/*
 * Keeps the program's flash files, with each path translated by board_path before use. Emergency
 * and exception records are appended one at a time and read back in sequence, calibrations are
 * replaced as a whole, hex images are loaded into memory, and the blackbox stays open while it is
 * written. Open files live in static objects without a lock, so a read needs its matching open
 * first and calls on one file must not overlap.
 */
#include "platform/flash/flash_files.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "board/board.h"

namespace {

constexpr const char kEmergencyPath[] = "/data/emergency.bin";
constexpr const char kExceptionPath[] = "/data/exception.bin";
constexpr const char kCalibrationsPath[] = "/data/calibrations.bin";
constexpr const char kBlackboxPath[] = "/data/navdata_blackbox.bin";
constexpr const char kBlcHexPath[] = "/firmware/BLC.hex";
constexpr const char kBlcBackupPath[] = "/firmware/BLC.hex.backup";
constexpr const char kPicHexPath[] = "/data/pic.hex";
constexpr const char kTemporarySuffix[] = ".tmp";

FILE* open_file(const char* path, const char* mode) {
  return fopen(board_path(path).c_str(), mode);
}

// A record file read from its start, one fixed-size record at a time.
struct record_reader_t {
  const char* path;
  FILE* file;
};

record_reader_t s_emergency{kEmergencyPath, nullptr};
record_reader_t s_exception{kExceptionPath, nullptr};

// Opening again restarts at the first record. A failed open leaves the file null, so later reads
// return -1.
int reader_open(record_reader_t& reader) {
  if (reader.file != nullptr) {
    fclose(reader.file);
  }
  reader.file = open_file(reader.path, "rb");
  return reader.file != nullptr ? 0 : -1;
}

// -1 stands for a reader that is not open, the end of the file, a read error or an incomplete last
// record alike.
int reader_next(record_reader_t& reader, uint8_t* bytes, size_t size) {
  if (reader.file == nullptr) {
    return -1;
  }
  return fread(bytes, 1, size, reader.file) == size ? 0 : -1;
}

int reader_close(record_reader_t& reader) {
  if (reader.file == nullptr) {
    return -1;
  }
  fclose(reader.file);
  reader.file = nullptr;
  return 0;
}

int append_bytes(const char* path, const uint8_t* bytes, size_t size) {
  FILE* file = open_file(path, "ab");
  if (file == nullptr) {
    return -1;
  }
  bool written = fwrite(bytes, 1, size, file) == size;
  // The close comes first in the condition so that it runs even after a short write. It also
  // flushes buffered bytes, so its failure counts as a failed append.
  return fclose(file) == 0 && written ? 0 : -1;
}

// A file read whole into a buffer of its own.
struct whole_file_t {
  const char* path;
  bool terminate;  // one NUL after the contents
  FILE* file;
  uint8_t* buffer;
  size_t size;
};

whole_file_t s_blc_hex{kBlcHexPath, true, nullptr, nullptr, 0};
whole_file_t s_pic_hex{kPicHexPath, false, nullptr, nullptr, 0};

// Frees the buffer, which ends the life of any pointer whole_read returned.
int whole_close(whole_file_t& whole) {
  if (whole.file == nullptr) {
    return -1;
  }
  fclose(whole.file);
  free(whole.buffer);
  whole.file = nullptr;
  whole.buffer = nullptr;
  whole.size = 0;
  return 0;
}

int whole_open(whole_file_t& whole) {
  whole_close(whole);
  FILE* file = open_file(whole.path, "rb");
  if (file == nullptr) {
    return -1;
  }
  // Stays -1 if the seek fails, and ftell also gives -1 on failure, so the test below catches both
  // along with an empty file.
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) {
    size = ftell(file);
  }
  if (size <= 0 || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return -1;
  }
  size_t bytes = static_cast<size_t>(size);
  // With terminate set, a 100-byte file gets 101 bytes and a NUL at index 100; the reported size
  // stays 100.
  auto* buffer = static_cast<uint8_t*>(malloc(bytes + (whole.terminate ? 1 : 0)));
  if (buffer == nullptr) {
    fclose(file);
    return -1;
  }
  if (whole.terminate) {
    buffer[bytes] = 0;
  }
  // Set only when nothing can fail any more, so an open file always has its buffer.
  whole.file = file;
  whole.buffer = buffer;
  whole.size = bytes;
  return 0;
}

// Loads the contents again from the start on each call, overwriting changes the caller made in the
// buffer. The buffer remains owned by the whole_file_t and must not be freed by the caller. The
// length is zeroed first, so it is 0 on failure.
uint8_t* whole_read(whole_file_t& whole, size_t* length) {
  if (length != nullptr) {
    *length = 0;
  }
  if (whole.file == nullptr || fseek(whole.file, 0, SEEK_SET) != 0 ||
      fread(whole.buffer, 1, whole.size, whole.file) != whole.size) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = whole.size;
  }
  return whole.buffer;
}

FILE* s_blackbox = nullptr;

// The context is the span that flash_write_file passes along. An empty span succeeds and yields an
// empty file.
int write_bytes(FILE* out, void* context) {
  const auto& bytes = *static_cast<const std::span<const uint8_t>*>(context);
  return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() ? 0 : -1;
}

int rename_file(const char* from, const char* to) {
  return rename(board_path(from).c_str(), board_path(to).c_str());
}

}  // namespace

// Writes to a temporary name beside the target, such as "/data/calibrations.bin.tmp", and renames
// it over the target once the data is on storage. A failure before the rename leaves the old file
// intact. The writer must return 0 for success and leave the file open, as it is closed here.
int flash_write_file_with(const char* path, flash_writer_t writer, void* context) {
  char temporary[sizeof(board_path_t::text)];
  // snprintf returns the full length needed, so a name that would be cut short is refused. A
  // negative result turns into a huge size_t and is refused too.
  if (path == nullptr || writer == nullptr ||
      static_cast<size_t>(snprintf(temporary, sizeof(temporary), "%s%s", path, kTemporarySuffix)) >=
          sizeof(temporary)) {
    return -1;
  }
  FILE* out = open_file(temporary, "wb");
  if (out == nullptr) {
    return -1;
  }
  bool ok = writer(out, context) == 0;
  // Each step stands left of "&& ok", so it runs even after an earlier failure and the file is
  // always closed. fflush must precede fsync, which only covers bytes already handed to the
  // kernel.
  ok = fflush(out) == 0 && ok;
  ok = ferror(out) == 0 && ok;
  ok = fsync(fileno(out)) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  if (!ok || rename_file(temporary, path) != 0) {
    remove(board_path(temporary).c_str());
    return -1;
  }
  return 0;
}

int flash_write_file(const char* path, const uint8_t* bytes, size_t size) {
  std::span<const uint8_t> span(bytes, size);
  return flash_write_file_with(path, write_bytes, &span);
}

int flash_read_file(const char* path, uint8_t* bytes, size_t size) {
  FILE* in = open_file(path, "rb");
  if (in == nullptr) {
    return -1;
  }
  // A longer file is accepted and its remainder ignored; a shorter one fails, though bytes may
  // then be partly filled.
  bool whole = fread(bytes, 1, size, in) == size;
  fclose(in);
  return whole ? 0 : -1;
}

int flashmgr_prepare() {
  return 0;
}

int flashmgr_sync() {
  sync();
  return 0;
}

int flashmgr_open_emergency() {
  return reader_open(s_emergency);
}

// Decodes only after a full record was read, so the caller's record is untouched on -1. Callers
// can read until -1 to go through the file.
int flashmgr_read_emergency(emergency_record_t* record) {
  uint8_t bytes[kEmergencyRecordSize];
  if (record == nullptr || reader_next(s_emergency, bytes, sizeof(bytes)) != 0) {
    return -1;
  }
  emergency_record_decode(bytes, record);
  return 0;
}

int flashmgr_close_emergency() {
  return reader_close(s_emergency);
}

int flashmgr_append_emergency(const emergency_record_t* record) {
  if (record == nullptr) {
    return -1;
  }
  uint8_t bytes[kEmergencyRecordSize];
  emergency_record_encode(*record, bytes);
  return append_bytes(kEmergencyPath, bytes, sizeof(bytes));
}

int flashmgr_open_exception() {
  return reader_open(s_exception);
}

int flashmgr_read_exception(uint32_t* code) {
  uint8_t bytes[kExceptionRecordSize];
  if (code == nullptr || reader_next(s_exception, bytes, sizeof(bytes)) != 0) {
    return -1;
  }
  *code = exception_record_decode(bytes);
  return 0;
}

int flashmgr_close_exception() {
  return reader_close(s_exception);
}

int flashmgr_append_exception(uint32_t code) {
  uint8_t bytes[kExceptionRecordSize];
  exception_record_encode(code, bytes);
  return append_bytes(kExceptionPath, bytes, sizeof(bytes));
}

int flashmgr_read_calibrations(calibrations_record_t* record) {
  uint8_t bytes[kCalibrationsRecordSize];
  if (record == nullptr || flash_read_file(kCalibrationsPath, bytes, sizeof(bytes)) != 0) {
    return -1;
  }
  calibrations_record_decode(bytes, record);
  return 0;
}

int flashmgr_write_calibrations(const calibrations_record_t* record) {
  if (record == nullptr) {
    return -1;
  }
  uint8_t bytes[kCalibrationsRecordSize];
  calibrations_record_encode(*record, bytes);
  // Goes through the temporary file, so an interrupted write does not leave a half-written
  // calibration file.
  return flash_write_file(kCalibrationsPath, bytes, sizeof(bytes));
}

int flashmgr_open_blackbox() {
  if (s_blackbox != nullptr) {
    fclose(s_blackbox);
  }
  // Mode "w+b" empties the file, so each open discards the previous recording.
  s_blackbox = open_file(kBlackboxPath, "w+b");
  return s_blackbox != nullptr ? 0 : -1;
}

// Returns the number of bytes written, which may be less than count. A null pointer is accepted
// only with a count of 0.
int32_t flashmgr_append_blackbox(const void* bytes, size_t count) {
  if (s_blackbox == nullptr || (bytes == nullptr && count > 0)) {
    return -1;
  }
  size_t written = fwrite(bytes, 1, count, s_blackbox);
  fflush(s_blackbox);
  // Tested after the write, so a block is never split and may run past the wrap offset. The next
  // block then starts at kBlackboxRestartOffset, overwriting older data from there while the bytes
  // before that offset are kept.
  if (ftell(s_blackbox) > kBlackboxWrapOffset) {
    fseek(s_blackbox, kBlackboxRestartOffset, SEEK_SET);
  }
  return static_cast<int32_t>(written);
}

int flashmgr_close_blackbox() {
  if (s_blackbox == nullptr) {
    return -1;
  }
  fclose(s_blackbox);
  s_blackbox = nullptr;
  return 0;
}

int flashmgr_open_blc_hex() {
  return whole_open(s_blc_hex);
}

// The text ends in a NUL and stays valid until the file is closed or opened again.
uint8_t* flashmgr_read_blc_hex(size_t* length) {
  return whole_read(s_blc_hex, length);
}

int flashmgr_close_blc_hex() {
  return whole_close(s_blc_hex);
}

// Moves the file rather than copying it, so BLC.hex is gone from its place until it is restored or
// written anew. The result is 0 even if there was nothing to move.
int flashmgr_backup_blc_hex() {
  rename_file(kBlcHexPath, kBlcBackupPath);
  return 0;
}

// Replaces any BLC.hex already there and uses up the backup.
int flashmgr_restore_blc_backup() {
  rename_file(kBlcBackupPath, kBlcHexPath);
  return 0;
}

int flashmgr_open_pic_hex() {
  return whole_open(s_pic_hex);
}

// No NUL follows these bytes, so the caller has to go by length.
uint8_t* flashmgr_read_pic_hex(size_t* length) {
  return whole_read(s_pic_hex, length);
}

int flashmgr_close_pic_hex() {
  return whole_close(s_pic_hex);
}

int flashmgr_remove_pic_hex() {
  return remove(board_path(kPicHexPath).c_str()) == 0 ? 0 : -1;
}
