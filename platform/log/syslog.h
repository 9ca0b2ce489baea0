// The system log: each call names its outputs (standard output, the trace
// hook, the flash log). Flash output fills four RAM buffers that are handed in
// turn to the "FlashMgr" thread, which appends them to "/data/syslog.bin".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/flash/flashmgr.h"
#include "platform/os/os_memory.h"

// Output mask bits.
inline constexpr uint32_t kLogStdout = 1;
inline constexpr uint32_t kLogTrace = 2;
inline constexpr uint32_t kLogFlash = 4;
inline constexpr uint32_t kLogAll = kLogStdout | kLogTrace | kLogFlash;

inline constexpr int32_t kLogKindMessage = 6;
inline constexpr size_t kLogMessageSize = 1024;  // formatted text, longer ones are cut
inline constexpr int kLogBufferCount = 4;
inline constexpr uint32_t kLogBufferLimit = 2048;  // records fill at most this much
inline constexpr size_t kLogRecordHeaderSize = 20;
// A stored thread name keeps at most this many bytes with its NUL, so that
// any record fits an empty buffer.
inline constexpr uint32_t kLogNameSize = 64;
inline constexpr char kLogNoThreadName[] = "NULL";

// The console, trace and stored form of one message. Lengths count the NUL.
struct log_record_t {
  packed_time_t time;
  int32_t kind;
  int32_t thread_id;  // kernel thread id, 0 for a thread without a record
  uint32_t name_length;
  uint32_t text_length;
  const char* name;
  const char* text;
};

struct log_buffer_t {
  flash_request_t request;  // type 9, payload.log -> area
  flash_log_area_t area;
};

int syslog_printf(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
int syslog_printf_kind0(uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int syslog_printf_kind1(uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int syslog_printf_kind2(uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int syslog_printf_kind3(uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int syslog_printf_kind4(uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int syslog_vprintf(uint32_t mask, int32_t kind, const char* format, va_list args);
int syslog_emit(uint32_t mask, int32_t kind, const char* text);

int syslog_init();
int syslog_buffer_append(const log_record_t* record);
int syslog_switch_buffer();
int syslog_shutdown();
flash_request_t* syslog_current_buffer();
flash_log_area_t* syslog_current_data();
// Copies the current buffer's records (under the log mutex); returns their length.
uint32_t syslog_copy_current(uint8_t* out, size_t size);

// Stored form: 20-byte little-endian header, then name and text with NULs.
// Returns the bytes written (header + name + text).
size_t log_record_encode(const log_record_t& record, uint8_t* out);
// The header's five words into record (name and text left alone).
void log_record_header_decode(const uint8_t* in, log_record_t* record);
// Decodes one record from size bytes; the name and text point into in.
// Returns the record's size, or 0 when the bytes hold no whole record.
size_t log_record_decode(const uint8_t* in, size_t size, log_record_t* record);

// "%d.%06d  %s  %d  %d  %s\n" on standard output, then through the trace hook.
void syslog_print_record(const log_record_t& record);

// The trace hook: a printf-like function that the program may register (the
// default does nothing). NULL brings the default back.
using syslog_trace_hook_t = int (*)(const char* format, ...);
void syslog_set_trace_hook(syslog_trace_hook_t hook);
syslog_trace_hook_t syslog_trace_hook();

// Number of stored log files to keep; the program registers the getter of
// its setting (the default keeps 5).
using syslog_nb_files_hook_t = int32_t (*)();
void syslog_set_nb_files_hook(syslog_nb_files_hook_t hook);
int32_t syslog_nb_files();
