/*
 * Loads and saves small flash files on behalf of other threads, which post the address of a
 * request into a mailbox and carry on. The serving thread takes one address at a time, picks a
 * handler from the request type, stores the final status under the request's mutex, signals its
 * condition and then calls its done hook. Since only the address travels, a request and its
 * payload must stay in place until the final status appears. The mailbox has to be created before
 * anything can be posted or served.
 */
#include "platform/flash/flashmgr.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "platform/config/config_store.h"
#include "platform/flash/flash_files.h"
#include "platform/log/syslog.h"
#include "platform/log/syslog_store.h"
#include "platform/os/os_wrappers.h"
#include "platform/os/sup_sync.h"

namespace {

constexpr char kConfigPath[] = "/data/config.ini";
constexpr char kSyslogPath[] = "/data/syslog.bin";
constexpr char kEmergencyPath[] = "/data/emergency.bin";
constexpr char kExceptionPath[] = "/data/exception.bin";
constexpr uint32_t kLogThenPrint = kLogStdout | kLogTrace;
constexpr uint32_t kMailboxRetryMs = 100;

sup_mbox_t s_mailbox;
// Gates every use of s_mailbox: it is raised only after a successful create and lowered before a
// destroy.
std::atomic<bool> s_mailbox_ready{false};

int32_t with_shell() {
  return 0;
}
// Never holds null, as the setter turns null into with_shell, so load_record can call it
// unchecked.
std::atomic<flashmgr_without_shell_hook_t> s_without_shell{with_shell};

enum class record_kind_t { kTrims, kAccs, kHarmonisation };

// One calibration file: its load and save request types.
struct record_file_t {
  int32_t load_type;
  int32_t save_type;
  const char* path;
  record_kind_t kind;
};

// One row per file. The kind fixes both the record length and the payload member, so a new file of
// an existing kind needs only a new row and its two request types.
constexpr record_file_t kRecordFiles[] = {
    {kFlashLoadTrims, kFlashSaveTrims, "/data/trims.bin", record_kind_t::kTrims},
    {kFlashLoadFactTrims, kFlashSaveFactTrims, "/data/fact_trims.bin", record_kind_t::kTrims},
    {kFlashLoadAccs, kFlashSaveAccs, "/data/accs_infos.bin", record_kind_t::kAccs},
    {kFlashLoadFactAccs, kFlashSaveFactAccs, "/data/fact_accs_infos.bin", record_kind_t::kAccs},
    {kFlashLoadHarmonisation, kFlashSaveHarmonisation, "/data/harmonisation.bin",
     record_kind_t::kHarmonisation},
    {kFlashLoadFactHarmonisation, kFlashSaveFactHarmonisation, "/data/fact_harmonisation.bin",
     record_kind_t::kHarmonisation},
};

// Matches on either type of a row; run() then compares with load_type to learn the direction. For
// example, type 11 finds the "/data/trims.bin" row, whose load type is 3, so it is a save.
const record_file_t* find_record_file(int32_t type) {
  for (const record_file_t& file : kRecordFiles) {
    if (file.load_type == type || file.save_type == type) {
      return &file;
    }
  }
  return nullptr;
}

size_t words_of(record_kind_t kind) {
  switch (kind) {
    case record_kind_t::kTrims:
      return kTrimsWords;
    case record_kind_t::kAccs:
      return kAccsWords;
    case record_kind_t::kHarmonisation:
      return kHarmonisationWords;
  }
  return 0;
}

// The payload's floats, whichever record it holds.
float* payload_words(flash_request_t* request, record_kind_t kind) {
  switch (kind) {
    case record_kind_t::kTrims:
      return request->payload.trims;
    case record_kind_t::kAccs:
      return request->payload.accs;
    case record_kind_t::kHarmonisation:
      return request->payload.harmonisation;
  }
  return nullptr;
}

double d(float value) {
  return static_cast<double>(value);
}

int32_t load_record(flash_request_t* request, const record_file_t& file) {
  size_t words = words_of(file.kind);
  float* payload = payload_words(request, file.kind);
  // Sized for the largest record, nine floats or 36 bytes; trims use 20 of them and accs 12.
  uint8_t bytes[kHarmonisationRecordSize];
  // A file shorter than its record is refused whole, so the payload never
  // holds a partial record.
  if (flash_read_file(file.path, bytes, words * kFlashWordSize) == 0) {
    flash_decode_floats(bytes, words, payload);
    const float* w = payload;
    switch (file.kind) {
      case record_kind_t::kTrims: {
        // The choice affects only the logged value; the payload keeps both feed-forwards, with and
        // without the hull.
        float gaz = s_without_shell.load()() != 0 ? w[4] : w[3];
        syslog_printf(kLogThenPrint,
                      "Kelvane Trims loaded from %s theta = %f, phi = %f; psi = %f; "
                      "gaz_feed_forward = %f\n",
                      file.path, d(w[0]), d(w[1]), d(w[2]), d(gaz));
        break;
      }
      case record_kind_t::kAccs:
        syslog_printf(kLogThenPrint,
                      "Kelvane Accs Infos loaded from %s: val(0) = %f; val(1) = %f; val(2) = %f\n",
                      file.path, d(w[0]), d(w[1]), d(w[2]));
        break;
      case record_kind_t::kHarmonisation:
        syslog_printf(kLogThenPrint,
                      "Kelvane Harmonisation loaded from %s\n"
                      "                                  [ %f, %f, %f\n  %f, %f, %f\n  %f, %f, "
                      "%f\n",
                      file.path, d(w[0]), d(w[1]), d(w[2]), d(w[3]), d(w[4]), d(w[5]), d(w[6]),
                      d(w[7]), d(w[8]));
        break;
    }
    return kFlashLoaded;
  }
  // What a failed load leaves in the payload depends on the kind: trims are all zeroed, accs lose
  // only their first value, and harmonisation keeps what it held. The same branch serves a missing
  // file and one that is too short.
  switch (file.kind) {
    case record_kind_t::kTrims:
      // sizeof is taken on the union's array member, 20 bytes; on the payload pointer it would
      // give the size of a pointer.
      memset(payload, 0, sizeof(request->payload.trims));
      syslog_printf(kLogThenPrint, "Unable to load trims because file %s is missing\n", file.path);
      break;
    case record_kind_t::kAccs:
      payload[0] = 0.0f;
      syslog_printf(kLogThenPrint, "Unable to load data because file %s is missing\n", file.path);
      break;
    case record_kind_t::kHarmonisation:
      syslog_printf(kLogThenPrint, "Unable to load Harmonisation because file %s is missing\n",
                    file.path);
      break;
  }
  return kFlashLoadFailed;
}

// Encodes the payload into a local buffer and replaces the whole file through flash_write_file, so
// a failed save does not leave a half-written record.
int32_t save_record(flash_request_t* request, const record_file_t& file) {
  size_t words = words_of(file.kind);
  uint8_t bytes[kHarmonisationRecordSize];
  flash_encode_floats(payload_words(request, file.kind), words, bytes);
  bool saved = flash_write_file(file.path, bytes, words * kFlashWordSize) == 0;
  switch (file.kind) {
    case record_kind_t::kTrims:
      syslog_printf(kLogThenPrint, saved ? "Kelvane Trims saved" : "Unable to save Kelvane Trims");
      break;
    case record_kind_t::kAccs: {
      const char* text = saved ? "Kelvane Accs Infos" : "Unable to save Kelvane Accs Infos";
      syslog_printf(kLogThenPrint, "%s", text);
      puts(text);
      break;
    }
    case record_kind_t::kHarmonisation:
      syslog_printf(kLogThenPrint,
                    saved ? "Kelvane harmonisation saved" : "Unable to save Kelvane harmonisation");
      break;
  }
  return saved ? kFlashSaved : kFlashSaveFailed;
}

int32_t load_config(flash_request_t* request) {
  FILE* in = fopen(board_path(kConfigPath).c_str(), "r");
  bool loaded = false;
  if (in != nullptr) {
    // The dictionary belongs to the requester; the request carries only its address. The file is
    // closed whether or not the parse succeeds.
    loaded = config_load_locked(in, request->payload.dictionary) == 0;
    fclose(in);
  }
  syslog_printf(kLogThenPrint, loaded ? "Kelvane Config loaded OK" : "Kelvane Config loaded FAIL");
  return loaded ? kFlashLoaded : kFlashLoadFailed;
}

// Adapts config_save_locked to flash_writer_t; the context pointer is the request's dictionary.
int write_config(FILE* out, void* dictionary) {
  return config_save_locked(out, static_cast<config_dict_t*>(dictionary));
}

int32_t save_config(flash_request_t* request) {
  if (flash_write_file_with(kConfigPath, write_config, request->payload.dictionary) != 0) {
    return kFlashSaveFailed;
  }
  syslog_printf(kLogThenPrint, "Kelvane Configuration saved");
  return kFlashSaved;
}

int32_t save_syslog(flash_request_t* request) {
  flash_log_area_t* area = request->payload.log;
  if (area == nullptr) {
    return kFlashSaveFailed;
  }
  // Clamps the count so that the write cannot read past the data area, whatever `used` says.
  uint32_t used = area->used <= kFlashLogDataSize ? area->used : kFlashLogDataSize;
  // The messages in this function go to standard output only. Sent to flash as well, they would
  // add records to the very log buffers being drained.
  syslog_printf(kLogStdout, "Beginning syslog dump in flash");
  // Append mode, so successive buffers follow one another in the same file.
  FILE* out = fopen(board_path(kSyslogPath).c_str(), "ab");
  int32_t status = kFlashSaveFailed;
  if (out == nullptr) {
    syslog_printf(kLogStdout, "Unable to do syslog dump in flash (fopen failed)");
  } else {
    bool written = fwrite(area->data, 1, used, out) == used;
    // fclose comes first in the expression so that it runs even after a short write. Its result
    // counts too, because buffered bytes may reach the file only at that point.
    written = fclose(out) == 0 && written;
    if (written) {
      syslog_printf(kLogStdout, "Syslog dump in flash done");
      status = kFlashSaved;
    } else {
      syslog_printf(kLogStdout, "Unable to do syslog dump in flash (fwrite failed)");
    }
  }
  // Empties the buffer on failure as well as success. This must happen before flashmgr_serve
  // stores the final status, because syslog_buffer_append takes a buffer that is no longer pending
  // as free to fill.
  area->used = 0;
  return status;
}

// Opening with "wb" truncates the file, or creates it empty when it does not exist.
void empty_file(const char* path) {
  FILE* file = fopen(board_path(path).c_str(), "wb");
  if (file != nullptr) {
    fclose(file);
  }
}

int32_t reset_files() {
  empty_file(kExceptionPath);
  empty_file(kEmergencyPath);
  // Closed before the removal, since a removed file lives on for as long as a handle to it is
  // open.
  syslog_close_file();
  remove(board_path(kSyslogPath).c_str());
  // Removes the numbered files from 0 upwards and stops at the first one that cannot be removed,
  // so the numbering is expected to have no gaps.
  for (int n = 0;; ++n) {
    char path[sizeof(board_path_t::text)];
    snprintf(path, sizeof(path), "%s%d", kSyslogPath, n);
    if (remove(board_path(path).c_str()) != 0) {
      break;
    }
  }
  syslog_printf(kLogThenPrint, "Exceptions, emergencies & logs resetted");
  return kFlashResetDone;
}

int32_t run(flash_request_t* request) {
  int32_t type = request->type;
  if (type == kFlashRequestNothing) {
    return kFlashPosted;
  }
  int32_t status = kFlashPosted;
  if (type == kFlashLoadConfig) {
    status = load_config(request);
  } else if (type == kFlashSaveConfig) {
    status = save_config(request);
  } else if (type == kFlashSaveSyslog) {
    status = save_syslog(request);
  } else if (type == kFlashReset) {
    status = reset_files();
  } else if (const record_file_t* file = find_record_file(type)) {
    status = type == file->load_type ? load_record(request, *file) : save_record(request, *file);
  }
  // Runs before the status is returned, so a poster learns of a finished save only after the flush
  // has been requested.
  sync();
  return status;
}

int post_with(flash_request_t* request, int32_t type, int32_t pending) {
  if (request == nullptr) {
    return -1;
  }
  request->type = type;
  request->status = kFlashPosted;
  // The pending status must be in place before the post, because the serving thread may finish the
  // request at once; stored afterwards, it would overwrite the final status. Loading trims thus
  // goes 1, 0x102, then 0x104 or 0x108.
  request->status = pending;
  if (flashmgr_post(request) != 0) {
    // Takes the pending status back, so that nobody waits for an answer to a request that was not
    // queued.
    request->status = kFlashPosted;
    return -1;
  }
  return 0;
}

}  // namespace

int flashmgr_mailbox_create() {
  // Creating again replaces the old mailbox; addresses still waiting in it are not served.
  if (s_mailbox_ready.exchange(false)) {
    sup_mbox_destroy(&s_mailbox);
  }
  if (sup_mbox_create(&s_mailbox, kFlashMailboxSlots) != 0) {
    return -1;
  }
  s_mailbox_ready = true;
  return 0;
}

int flashmgr_mailbox_destroy() {
  // The exchange lets a single caller through to the destroy; a second call finds the flag down
  // and gets -1.
  if (!s_mailbox_ready.exchange(false)) {
    return -1;
  }
  return sup_mbox_destroy(&s_mailbox);
}

int flashmgr_post(flash_request_t* request) {
  if (request == nullptr || !s_mailbox_ready) {
    return -1;
  }
  // Does not block: a full mailbox gives -1 at once, which keeps the posting thread from waiting
  // on the flash.
  return sup_mbox_tryput(&s_mailbox, reinterpret_cast<sup_mbox_word_t>(request)) == 0 ? 0 : -1;
}

// The request functions below differ only in type and pending status. The caller fills the payload
// first: the dictionary address for a configuration, the floats for a save.
int flashmgr_request_load_config(flash_request_t* request) {
  return post_with(request, kFlashLoadConfig, kFlashLoadPending);
}
int flashmgr_request_load_trims(flash_request_t* request) {
  return post_with(request, kFlashLoadTrims, kFlashLoadPending);
}
int flashmgr_request_load_fact_trims(flash_request_t* request) {
  return post_with(request, kFlashLoadFactTrims, kFlashLoadPending);
}
int flashmgr_request_load_accs(flash_request_t* request) {
  return post_with(request, kFlashLoadAccs, kFlashLoadPending);
}
int flashmgr_request_load_fact_accs(flash_request_t* request) {
  return post_with(request, kFlashLoadFactAccs, kFlashLoadPending);
}
int flashmgr_request_save_config(flash_request_t* request) {
  return post_with(request, kFlashSaveConfig, kFlashSavePending);
}
int flashmgr_request_save_trims(flash_request_t* request) {
  return post_with(request, kFlashSaveTrims, kFlashSavePending);
}
int flashmgr_request_save_fact_trims(flash_request_t* request) {
  return post_with(request, kFlashSaveFactTrims, kFlashSavePending);
}
int flashmgr_request_save_accs(flash_request_t* request) {
  return post_with(request, kFlashSaveAccs, kFlashSavePending);
}
int flashmgr_request_save_fact_accs(flash_request_t* request) {
  return post_with(request, kFlashSaveFactAccs, kFlashSavePending);
}

int32_t flashmgr_serve(flash_request_t* request) {
  if (request == nullptr) {
    return -1;
  }
  int32_t status = kFlashPosted;
  // A type outside 1 to 17 still runs through the code below and is answered with kFlashPosted, so
  // a thread waiting for the pending status to change is released.
  if (request->type < kFlashRequestNothing || request->type > kFlashReset) {
    syslog_printf(kLogAll, "Asking for an IO that is not supported");
  } else {
    status = run(request);
  }
  // Storing the status and signalling under the mutex means a waiter that has just tested the
  // status, as syslog_shutdown does, cannot miss the signal.
  sup_mutex_lock(&request->mutex);
  request->status = status;
  sup_cond_signal(&request->cond);
  sup_mutex_unlock(&request->mutex);
  // Called after the mutex is released, so the hook may lock it itself.
  if (request->done != nullptr) {
    request->done(request);
  }
  return status;
}

int flashmgr_serve_next() {
  if (!s_mailbox_ready) {
    return -1;
  }
  auto* request = reinterpret_cast<flash_request_t*>(sup_mbox_get(&s_mailbox));
  // A zero word cannot be a request address, so it is taken as a failed get.
  if (request == nullptr) {
    return -1;
  }
  flashmgr_serve(request);
  return 0;
}

int flashmgr_pending_count() {
  return s_mailbox_ready ? sup_mbox_count(&s_mailbox) : 0;
}

void flashmgr_thread(void* /*arg*/) {
  // Never returns. If the mailbox is destroyed, the loop goes back to polling the flag every 100
  // ms until there is a new one.
  for (;;) {
    if (!s_mailbox_ready) {
      // The log's start-up creates the mailbox.
      os_delay_ms(kMailboxRetryMs);
      continue;
    }
    flashmgr_serve_next();
  }
}

void flashmgr_set_without_shell_hook(flashmgr_without_shell_hook_t hook) {
  s_without_shell = hook != nullptr ? hook : with_shell;
}
