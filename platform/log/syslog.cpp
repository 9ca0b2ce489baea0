/*
 * Turns messages into time-stamped records and sends them, as the mask asks, to memory buffers
 * bound for flash, to a trace hook and to standard output. The buffers form a ring: records go
 * into the current one, and when the next record does not fit, that buffer is posted to the flash
 * manager and the following one takes over. s_log_mutex guards the choice of buffer and the
 * appends, while a request's status tells whether the flash manager still holds its buffer.
 * syslog_init must succeed before records can be buffered, and syslog_shutdown flushes the last
 * buffer before the mailbox goes.
 */
#include "platform/log/syslog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/os/os_wrappers.h"
#include "platform/os/sup_thread.h"

namespace {

constexpr int32_t kDefaultNbFiles = 5;
// A packed stamp holds seconds above kPackedTimeShift and microseconds in the bits below it.
constexpr uint32_t kStampMicrosecondsMask = (1u << kPackedTimeShift) - 1;

int trace_nothing(const char* /*format*/, ...) {
  return 0;
}
int32_t default_nb_files() {
  return kDefaultNbFiles;
}

std::atomic<syslog_trace_hook_t> s_trace_hook{trace_nothing};
std::atomic<syslog_nb_files_hook_t> s_nb_files_hook{default_nb_files};

log_buffer_t s_buffers[kLogBufferCount];
int s_current = 0;
// Initialised statically because syslog_init itself takes it.
sup_mutex_t s_log_mutex = {PTHREAD_MUTEX_INITIALIZER};
std::atomic<bool> s_ready{false};

// Serialises the log mutex as a scope.
struct log_lock_t {
  log_lock_t() { sup_mutex_lock(&s_log_mutex); }
  ~log_lock_t() { sup_mutex_unlock(&s_log_mutex); }
  log_lock_t(const log_lock_t&) = delete;
  log_lock_t& operator=(const log_lock_t&) = delete;
};

uint32_t record_size(const log_record_t& record) {
  // Both lengths include the closing NUL: name "abc" and text "hello" add 4 + 6 = 10 bytes to the
  // header.
  return static_cast<uint32_t>(kLogRecordHeaderSize) + record.name_length + record.text_length;
}

// The caller holds the lock and has already checked that the record fits; the encoder checks no
// bounds.
void append_locked(log_buffer_t& buffer, const log_record_t& record) {
  buffer.area.used +=
      static_cast<uint32_t>(log_record_encode(record, buffer.area.data + buffer.area.used));
}

// Hands a buffer to the flash manager. A refused buffer is free again: its
// records are lost, but the ring keeps turning.
bool hand_over_locked(log_buffer_t& buffer) {
  buffer.request.type = kFlashSaveSyslog;
  // Set before the post, since the flash manager may finish at once; set afterwards, it would hide
  // the final status and the buffer would look busy for good.
  buffer.request.status = kFlashSavePending;
  if (flashmgr_post(&buffer.request) == 0) {
    return true;
  }
  buffer.area.used = 0;
  buffer.request.status = kFlashSaveFailed;
  return false;
}

void print_switch(int index) {
  // Printed to standard output only, so that the message does not come back into
  // syslog_buffer_append.
  syslog_printf(kLogStdout, "syslog switches to buffer %d (0x%08X)", index,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s_buffers[index])));
}

void print_no_buffer() {
  syslog_printf(kLogStdout, "Too much write request for flash! No buffer available");
}

void print_refused(int index) {
  syslog_printf(kLogStdout, "syslog buffer %d refused by the flash manager: its records are lost",
                index);
}

int seconds_of(packed_time_t stamp) {
  return static_cast<int>(stamp >> kPackedTimeShift);
}
int microseconds_of(packed_time_t stamp) {
  return static_cast<int>(stamp & kStampMicrosecondsMask);
}

}  // namespace

void syslog_set_trace_hook(syslog_trace_hook_t hook) {
  s_trace_hook = hook != nullptr ? hook : trace_nothing;
}

syslog_trace_hook_t syslog_trace_hook() {
  return s_trace_hook.load();
}

void syslog_set_nb_files_hook(syslog_nb_files_hook_t hook) {
  s_nb_files_hook = hook != nullptr ? hook : default_nb_files;
}

int32_t syslog_nb_files() {
  return s_nb_files_hook.load()();
}

// Both lengths must be at least 1, as they count the NUL; 0 would wrap to a huge copy. The NULs
// are written here, so a name or text cut short by its length still ends properly.
size_t log_record_encode(const log_record_t& record, uint8_t* out) {
  flash_put_u32(out + 0, record.time);
  flash_put_u32(out + 4, static_cast<uint32_t>(record.kind));
  flash_put_u32(out + 8, static_cast<uint32_t>(record.thread_id));
  flash_put_u32(out + 12, record.name_length);
  flash_put_u32(out + 16, record.text_length);
  uint8_t* p = out + kLogRecordHeaderSize;
  memcpy(p, record.name, record.name_length - 1);
  p[record.name_length - 1] = 0;
  p += record.name_length;
  memcpy(p, record.text, record.text_length - 1);
  p[record.text_length - 1] = 0;
  return record_size(record);
}

void log_record_header_decode(const uint8_t* in, log_record_t* record) {
  record->time = flash_get_u32(in + 0);
  record->kind = static_cast<int32_t>(flash_get_u32(in + 4));
  record->thread_id = static_cast<int32_t>(flash_get_u32(in + 8));
  record->name_length = flash_get_u32(in + 12);
  record->text_length = flash_get_u32(in + 16);
}

// Returns the bytes consumed, so a reader can step to the next record, or 0 when the bytes do not
// form a whole record, in which case *record is left untouched.
size_t log_record_decode(const uint8_t* in, size_t size, log_record_t* record) {
  if (size < kLogRecordHeaderSize) {
    return 0;
  }
  log_record_t r{};
  log_record_header_decode(in, &r);
  size_t rest = size - kLogRecordHeaderSize;
  // Subtracting instead of adding the two lengths avoids an overflow on damaged values. With 10
  // bytes after the header and a name of 4, the text may take at most 6.
  if (r.name_length == 0 || r.text_length == 0 || r.name_length > rest ||
      r.text_length > rest - r.name_length) {
    return 0;
  }
  const uint8_t* name = in + kLogRecordHeaderSize;
  const uint8_t* text = name + r.name_length;
  // Both texts must end inside the record.
  if (name[r.name_length - 1] != 0 || text[r.text_length - 1] != 0) {
    return 0;
  }
  // These point into the input buffer, which must outlive the decoded record.
  r.name = reinterpret_cast<const char*>(name);
  r.text = reinterpret_cast<const char*>(text);
  *record = r;
  return kLogRecordHeaderSize + r.name_length + r.text_length;
}

void syslog_print_record(const log_record_t& record) {
  static constexpr char kFormat[] = "%d.%06d  %s  %d  %d  %s\n";
  printf(kFormat, seconds_of(record.time), microseconds_of(record.time), record.name, record.kind,
         record.thread_id, record.text);
  syslog_trace_hook()(kFormat, seconds_of(record.time), microseconds_of(record.time), record.name,
                      record.kind, record.thread_id, record.text);
}

int syslog_vprintf(uint32_t mask, int32_t kind, const char* format, va_list args) {
  if (format == nullptr) {
    return -1;
  }
  char text[kLogMessageSize];
  // A longer message is cut to kLogMessageSize - 1 characters.
  vsnprintf(text, sizeof(text), format, args);
  return syslog_emit(mask, kind, text);
}

// Each entry point needs its own va_start and va_end, as a variadic function cannot hand its "..."
// to another; only the record kind differs.
#define KELVANE_SYSLOG_ENTRY(name, kind)                   \
  int name(uint32_t mask, const char* format, ...) {       \
    va_list args;                                          \
    va_start(args, format);                                \
    int result = syslog_vprintf(mask, kind, format, args); \
    va_end(args);                                          \
    return result;                                         \
  }
KELVANE_SYSLOG_ENTRY(syslog_printf, kLogKindMessage)
KELVANE_SYSLOG_ENTRY(syslog_printf_kind0, 0)
KELVANE_SYSLOG_ENTRY(syslog_printf_kind1, 1)
KELVANE_SYSLOG_ENTRY(syslog_printf_kind2, 2)
KELVANE_SYSLOG_ENTRY(syslog_printf_kind3, 3)
KELVANE_SYSLOG_ENTRY(syslog_printf_kind4, 4)
#undef KELVANE_SYSLOG_ENTRY

int syslog_emit(uint32_t mask, int32_t kind, const char* text) {
  if (text == nullptr) {
    return -1;
  }
  const sup_thread_t* self = sup_thread_current();
  // A thread unknown to the OS layer logs under kLogNoThreadName with id 0.
  const char* name = self != nullptr && self->name != nullptr ? self->name : kLogNoThreadName;
  int32_t thread_id = self != nullptr ? self->tid : 0;
  packed_time_t now = packed_time_now();

  // Line breaks at both ends are dropped because the output formats add their own: "\nready\n"
  // becomes "ready", length 5, stored with a text_length of 6. A text of nothing but line breaks
  // is not logged and returns 0.
  while (*text == '\n') {
    ++text;
  }
  size_t length = strnlen(text, kLogMessageSize - 1);
  while (length > 0 && text[length - 1] == '\n') {
    --length;
  }
  if (length == 0) {
    return 0;
  }
  char body[kLogMessageSize];
  memcpy(body, text, length);
  body[length] = 0;

  log_record_t record{};
  record.time = now;
  record.kind = kind;
  record.thread_id = thread_id;
  record.name_length = static_cast<uint32_t>(strnlen(name, kLogNameSize - 1)) + 1;
  record.text_length = static_cast<uint32_t>(length) + 1;
  record.name = name;
  record.text = body;

  // The result is that of the last destination used, in the order flash, trace, standard output,
  // so a failed append shows only when the mask asks for neither of the others.
  int result = 0;
  if ((mask & kLogFlash) != 0) {
    result = syslog_buffer_append(&record);
  }
  if ((mask & kLogTrace) != 0) {
    result = syslog_trace_hook()("%d.%06d  %s  %d  %d  %s\n", seconds_of(now), microseconds_of(now),
                                 name, kind, thread_id, body);
  }
  if ((mask & kLogStdout) != 0) {
    result = printf("%d.%06d  %s  %d  %d  %s\n", seconds_of(now), microseconds_of(now), name, kind,
                    thread_id, body);
  }
  return result;
}

int syslog_init() {
  log_lock_t lock;
  for (log_buffer_t& buffer : s_buffers) {
    os_mutex_init(&buffer.request.mutex);
    os_cond_init(&buffer.request.cond, &buffer.request.mutex);
    buffer.request.type = kFlashSaveSyslog;
    // Any value but pending marks the buffer as free to fill.
    buffer.request.status = 0;
    buffer.request.payload.log = &buffer.area;
    buffer.request.done = nullptr;
    buffer.area.used = 0;
  }
  s_current = 0;
  int result = flashmgr_mailbox_create();
  s_ready = result == 0;
  return result;
}

int syslog_buffer_append(const log_record_t* record) {
  if (record == nullptr || !s_ready) {
    return -1;
  }
  // The outcome is noted under the lock and reported after it is released, so slow printing does
  // not hold up other logging threads.
  enum class outcome_t { kAppended, kNoBuffer, kRefused };
  outcome_t outcome = outcome_t::kAppended;
  bool switched = false;
  int old_index = 0;
  int new_index = 0;
  {
    log_lock_t lock;
    log_buffer_t* current = &s_buffers[s_current];
    // A record that ends exactly at the limit still goes into the current buffer.
    if (current->area.used + record_size(*record) > kLogBufferLimit) {
      int next = (s_current + 1) % kLogBufferCount;
      // The next buffer is still being saved: the new record is dropped and the current buffer
      // stays in place, so a later record tries the switch again.
      if (s_buffers[next].request.status == kFlashSavePending) {
        outcome = outcome_t::kNoBuffer;
      } else {
        old_index = s_current;
        bool posted = hand_over_locked(*current);
        // The ring moves on even after a refusal, but then the new record is not stored and the
        // caller gets -1. The buffer taken over is empty, as save_syslog clears it before its
        // status leaves pending.
        s_current = next;
        new_index = next;
        switched = true;
        current = &s_buffers[next];
        if (!posted) {
          outcome = outcome_t::kRefused;
        }
      }
    }
    if (outcome == outcome_t::kAppended) {
      append_locked(*current, *record);
    }
  }
  if (switched) {
    print_switch(new_index);
  }
  if (outcome == outcome_t::kRefused) {
    print_no_buffer();
    print_refused(old_index);
  } else if (outcome == outcome_t::kNoBuffer) {
    print_no_buffer();
  }
  return outcome == outcome_t::kAppended ? 0 : -1;
}

// Posts the current buffer even when it still has room. On a refusal the index stays, with the
// buffer already emptied by hand_over_locked.
int syslog_switch_buffer() {
  if (!s_ready) {
    return -1;
  }
  int index = 0;
  {
    log_lock_t lock;
    log_buffer_t& current = s_buffers[s_current];
    // A buffer the flash manager still holds must not be posted a second time.
    if (current.request.status == kFlashSavePending) {
      return -1;
    }
    index = s_current;
    if (!hand_over_locked(current)) {
      print_refused(index);
      return -1;
    }
    s_current = (s_current + 1) % kLogBufferCount;
    index = s_current;
  }
  print_switch(index);
  return 0;
}

int syslog_shutdown() {
  if (!s_ready) {
    return -1;
  }
  log_buffer_t* waiting = nullptr;
  {
    log_lock_t lock;
    log_buffer_t& current = s_buffers[s_current];
    if (current.area.used > 0 && current.request.status != kFlashSavePending &&
        hand_over_locked(current)) {
      waiting = &current;
    }
  }
  if (waiting != nullptr) {
    // The wait happens outside the log lock, so other threads can go on logging. It has no time
    // limit and relies on the flash manager's thread still serving requests.
    sup_mutex_lock(&waiting->request.mutex);
    // Tested in a loop because a condition wait may return without a signal.
    while (waiting->request.status == kFlashSavePending) {
      sup_cond_wait(&waiting->request.cond);
    }
    sup_mutex_unlock(&waiting->request.mutex);
  }
  // Lowered before the mailbox is destroyed, so that later appends are refused at the first check.
  s_ready = false;
  return flashmgr_mailbox_destroy();
}

flash_request_t* syslog_current_buffer() {
  log_lock_t lock;
  // The address stays valid, as the buffers are static, but another buffer may become current as
  // soon as the lock is released.
  return &s_buffers[s_current].request;
}

flash_log_area_t* syslog_current_data() {
  log_lock_t lock;
  return &s_buffers[s_current].area;
}

uint32_t syslog_copy_current(uint8_t* out, size_t size) {
  log_lock_t lock;
  const flash_log_area_t& area = s_buffers[s_current].area;
  uint32_t used = area.used;
  // All or nothing: a destination that is too small gets no partial copy, and the 0 returned then
  // is the same as for an empty buffer.
  if (out == nullptr || used > size) {
    return 0;
  }
  memcpy(out, area.data, used);
  return used;
}
