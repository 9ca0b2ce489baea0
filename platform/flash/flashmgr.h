// The flash storage manager: one low-priority thread ("FlashMgr") loads and
// saves the files kept in flash, so that no time-critical thread waits on the
// flash file system. Requests are static records owned by their users; the
// 10-slot mailbox carries their addresses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/flash/flash_records.h"
#include "platform/os/sup_mutex.h"

struct config_dict_t;

// Request types.
inline constexpr int32_t kFlashRequestNothing = 1;
inline constexpr int32_t kFlashLoadConfig = 2;
inline constexpr int32_t kFlashLoadTrims = 3;
inline constexpr int32_t kFlashLoadFactTrims = 4;
inline constexpr int32_t kFlashLoadAccs = 5;
inline constexpr int32_t kFlashLoadFactAccs = 6;
inline constexpr int32_t kFlashLoadHarmonisation = 7;
inline constexpr int32_t kFlashLoadFactHarmonisation = 8;
inline constexpr int32_t kFlashSaveSyslog = 9;
inline constexpr int32_t kFlashSaveConfig = 10;
inline constexpr int32_t kFlashSaveTrims = 11;
inline constexpr int32_t kFlashSaveFactTrims = 12;
inline constexpr int32_t kFlashSaveAccs = 13;
inline constexpr int32_t kFlashSaveFactAccs = 14;
inline constexpr int32_t kFlashSaveHarmonisation = 15;
inline constexpr int32_t kFlashSaveFactHarmonisation = 16;
inline constexpr int32_t kFlashReset = 17;

// Request statuses.
inline constexpr int32_t kFlashPosted = 1;  // also the answer to an unsupported type
inline constexpr int32_t kFlashResetDone = 4;
inline constexpr int32_t kFlashLoadPending = 0x102;
inline constexpr int32_t kFlashLoaded = 0x104;
inline constexpr int32_t kFlashLoadFailed = 0x108;
inline constexpr int32_t kFlashSavePending = 0x202;
inline constexpr int32_t kFlashSaved = 0x204;
inline constexpr int32_t kFlashSaveFailed = 0x208;

inline constexpr uint32_t kFlashMailboxSlots = 10;
// A log buffer's data area; records fill at most 2048 bytes of it.
inline constexpr size_t kFlashLogDataSize = 2052;

struct flash_log_area_t {
  uint32_t used;
  uint8_t data[kFlashLogDataSize];
};

union flash_payload_t {
  config_dict_t* dictionary;                 // 2, 10
  float trims[kTrimsWords];                  // 3, 4, 11, 12
  float accs[kAccsWords];                    // 5, 6, 13, 14
  float harmonisation[kHarmonisationWords];  // 7, 8, 15, 16
  flash_log_area_t* log;                     // 9
};

struct flash_request_t;
// Run on the "FlashMgr" thread after a request's final status is stored.
using flash_done_t = void (*)(flash_request_t* request);

struct flash_request_t {
  int32_t type;
  // Read without a lock by the posters, stored under `mutex` by the thread.
  std::atomic<int32_t> status;
  sup_mutex_t mutex;
  sup_cond_t cond;  // bound to mutex
  flash_payload_t payload;
  flash_done_t done;  // NULL for none
};

// The mailbox is created by the log's start-up; posts before that fail.
int flashmgr_mailbox_create();
int flashmgr_mailbox_destroy();

// Posts with the fields unchanged: 0, or -1 when the mailbox is full.
int flashmgr_post(flash_request_t* request);
// Set the type, status 1, the pending status, then post: 0, or -1 (status 1)
// when the mailbox is full. None waits for the answer.
int flashmgr_request_load_config(flash_request_t* request);
int flashmgr_request_load_trims(flash_request_t* request);
int flashmgr_request_load_fact_trims(flash_request_t* request);
int flashmgr_request_load_accs(flash_request_t* request);
int flashmgr_request_load_fact_accs(flash_request_t* request);
int flashmgr_request_save_config(flash_request_t* request);
int flashmgr_request_save_trims(flash_request_t* request);
int flashmgr_request_save_fact_trims(flash_request_t* request);
int flashmgr_request_save_accs(flash_request_t* request);
int flashmgr_request_save_fact_accs(flash_request_t* request);

// Runs one request to its final status (stored and signalled under the
// request's mutex); returns that status.
int32_t flashmgr_serve(flash_request_t* request);
// Takes the next request from the mailbox (blocking) and serves it; -1 when
// the get failed.
int flashmgr_serve_next();
// Requests waiting in the mailbox.
int flashmgr_pending_count();
// Body of the "FlashMgr" thread.
void flashmgr_thread(void* arg);

// Which gaz feed-forward of the trims applies: non-zero when flying without
// the hull. The program registers its own; the default says 0.
using flashmgr_without_shell_hook_t = int32_t (*)();
void flashmgr_set_without_shell_hook(flashmgr_without_shell_hook_t hook);
