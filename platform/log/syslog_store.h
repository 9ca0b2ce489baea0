// The stored log: "/data/syslog.bin" (the appended log buffers) and its older
// copies "/data/syslog.bin0" (newest) to "/data/syslog.bin9", their dumps on
// standard output and their rotation.
#pragma once

#include <cstdint>

#include "platform/log/syslog.h"

inline constexpr int32_t kSyslogMaxFiles = 10;  // backups are named by one digit
// Larger lengths in a stored header mean a damaged file.
inline constexpr uint32_t kSyslogStoredTextMax = kLogBufferLimit;

// Opens "/data/syslog.bin" for reading and writing; it must exist. 0 or -1.
int syslog_open_file();
// Opens backup n for reading. 0 when opened, else -1.
int syslog_open_backup(int32_t n);
// Reads the next record of the open file; name and text are allocated and
// must be released with syslog_free_record. 0, or -1 at the end.
int syslog_read_record(log_record_t* record);
void syslog_free_record(log_record_t* record);
int syslog_close_file();

int syslog_dump_current();
int syslog_dump_all();
int syslog_rotate();
