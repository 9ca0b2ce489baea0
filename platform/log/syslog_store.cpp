/*
 * Reads stored log records back, prints them and shifts the numbered backups. Open, read and close
 * share one stream, s_file, guarded by s_file_mutex, so a new open replaces the previous file and
 * a read needs a successful open first. A full dump runs from the oldest backup it finds to the
 * current file and then the RAM buffer. Rotation works on path names alone and takes no lock.
 */
#include "platform/log/syslog_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"

namespace {

constexpr char kLogPath[] = "/data/syslog.bin";
constexpr char kAlreadyLogged[] = "\n--------- Messages already logged --------\n";
constexpr char kEnd[] = "\n---------------- End -------------\n";

FILE* s_file = nullptr;
sup_mutex_t s_file_mutex = {PTHREAD_MUTEX_INITIALIZER};

// Holds the mutex for one scope, so early returns release it too. The mutex is not recursive: a
// function holding it must not call another one that takes it.
struct file_lock_t {
  file_lock_t() { sup_mutex_lock(&s_file_mutex); }
  ~file_lock_t() { sup_mutex_unlock(&s_file_mutex); }
  file_lock_t(const file_lock_t&) = delete;
  file_lock_t& operator=(const file_lock_t&) = delete;
};

board_path_t backup_path(int32_t n) {
  char path[sizeof(board_path_t::text)];
  snprintf(path, sizeof(path), "%s%d", kLogPath, static_cast<int>(n));
  return board_path(path);
}

bool backup_exists(int32_t n) {
  FILE* file = fopen(backup_path(n).c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  fclose(file);
  return true;
}

// The caller holds the file lock. A failed open leaves s_file null, so later reads return -1
// instead of using the closed stream.
int open_locked(const char* resolved, const char* mode) {
  if (s_file != nullptr) {
    fclose(s_file);
  }
  s_file = fopen(resolved, mode);
  return s_file != nullptr ? 0 : -1;
}

// Puts a banner on standard output; the trace hook gets the same text with
// the line feed that puts adds.
void print_banner(const char* text) {
  puts(text);
  syslog_trace_hook()("%s\n", text);
}

// Must run without the lock, since syslog_read_record takes it for each record. A damaged header
// ends the loop just as the end of the file does.
void print_open_file() {
  log_record_t record{};
  while (syslog_read_record(&record) == 0) {
    syslog_print_record(record);
    syslog_free_record(&record);
  }
}

}  // namespace

int syslog_open_file() {
  file_lock_t lock;
  return open_locked(board_path(kLogPath).c_str(), "r+b");
}

int syslog_open_backup(int32_t n) {
  file_lock_t lock;
  return open_locked(backup_path(n).c_str(), "rb");
}

int syslog_read_record(log_record_t* record) {
  if (record == nullptr) {
    return -1;
  }
  file_lock_t lock;
  if (s_file == nullptr) {
    return -1;
  }
  uint8_t header[kLogRecordHeaderSize];
  if (fread(header, 1, sizeof(header), s_file) != sizeof(header)) {
    return -1;
  }
  log_record_t r{};
  log_record_header_decode(header, &r);
  // A zero length would put the terminators below at index -1; the upper limit bounds the
  // allocations when a header is damaged.
  if (r.name_length == 0 || r.text_length == 0 || r.name_length > kSyslogStoredTextMax ||
      r.text_length > kSyslogStoredTextMax) {
    return -1;
  }
  auto* name = static_cast<char*>(malloc(r.name_length));
  auto* text = static_cast<char*>(malloc(r.text_length));
  if (name == nullptr || text == nullptr ||
      fread(name, 1, r.name_length, s_file) != r.name_length ||
      fread(text, 1, r.text_length, s_file) != r.text_length) {
    // free accepts null, so this one path serves a failed allocation and a short read; *record is
    // still untouched.
    free(name);
    free(text);
    return -1;
  }
  // Whatever the file holds, both are texts.
  name[r.name_length - 1] = 0;
  text[r.text_length - 1] = 0;
  r.name = name;
  r.text = text;
  *record = r;
  return 0;
}

void syslog_free_record(log_record_t* record) {
  if (record == nullptr) {
    return;
  }
  free(const_cast<char*>(record->name));
  free(const_cast<char*>(record->text));
  record->name = nullptr;
  record->text = nullptr;
}

int syslog_close_file() {
  file_lock_t lock;
  if (s_file == nullptr) {
    return -1;
  }
  fclose(s_file);
  s_file = nullptr;
  return 0;
}

int syslog_dump_current() {
  int result = syslog_open_file();
  if (result != 0) {
    return result;
  }
  print_banner(kAlreadyLogged);
  print_open_file();
  syslog_close_file();

  // Not on the stack: "log_thread" has a small one. Only that thread dumps.
  static uint8_t copy[kFlashLogDataSize];
  uint32_t used = syslog_copy_current(copy, sizeof(copy));
  size_t offset = 0;
  log_record_t record{};
  // Decoding returns 0 once offset reaches used, or at a record that is not whole.
  while (size_t size = log_record_decode(copy + offset, used - offset, &record)) {
    syslog_print_record(record);
    offset += size;
  }
  print_banner(kEnd);
  return 0;
}

int syslog_dump_all() {
  int32_t n = std::min(syslog_nb_files(), kSyslogMaxFiles) - 1;
  // With a setting of 5 and backups 0 to 2, this tries 4 and 3 and starts at 2.
  while (n >= 0 && syslog_open_backup(n) != 0) {
    --n;
  }
  while (n >= 0) {
    printf("\n--------- Backup log #%d --------\n\n", static_cast<int>(n));
    print_open_file();
    puts(kEnd);
    syslog_close_file();
    --n;
    if (n < 0 || syslog_open_backup(n) != 0) {
      break;
    }
  }
  return syslog_dump_current();
}

int syslog_rotate() {
  FILE* current = fopen(board_path(kLogPath).c_str(), "r+b");
  if (current == nullptr) {
    return 0;
  }
  fclose(current);
  // The setting comes from the client: keep it to what one digit can name.
  int32_t keep = std::clamp(syslog_nb_files(), int32_t{1}, kSyslogMaxFiles);
  int32_t n = 0;
  while (n < kSyslogMaxFiles && backup_exists(n)) {
    ++n;
  }
  // Leaves at most keep - 1 backups, making room for the current file. With keep 5 and backups 0
  // to 4, number 4 is removed and n becomes 4.
  while (n >= keep) {
    remove(backup_path(n - 1).c_str());
    --n;
  }
  // Goes from the highest number down so that each target name is already free: 3 to 4, 2 to 3, 1
  // to 2, 0 to 1.
  for (int32_t k = n; k >= 1; --k) {
    rename(backup_path(k - 1).c_str(), backup_path(k).c_str());
  }
  rename(board_path(kLogPath).c_str(), backup_path(0).c_str());
  return 0;
}
