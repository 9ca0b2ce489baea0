/*
 * Lists the threads of the flight program with their priority, stack size and body. The row
 * helpers fill the columns that vary and leave the rest null or zero, so the table can be built at
 * compile time. Four rows, the V4Lcamif pair and the two video ones, hold their place with a body
 * that returns at once.
 */
#include "programs/kelvane/kelvane_thread_table.h"

#include "flight/acquisition/acquisition.h"
#include "flight/main/battery/battery.h"
#include "flight/main/leds/leds.h"
#include "flight/main/startup/master_thread.h"
#include "flight/navdata_server/navdata_server.h"
#include "flight/state/kelvane_state.h"
#include "platform/atcodec/atcodec.h"
#include "platform/com/vp_com_server.h"
#include "platform/flash/flashmgr.h"
#include "platform/log/log_thread.h"

namespace {

// Stack sizes as requested; the OS layer adds the guard and its overhead.
constexpr int32_t kStack8k = 8192;
constexpr int32_t kStack16k = 16384;
constexpr int32_t kStackLarge = 30000;

constexpr thread_table_entry_t row(const char* name, int32_t priority, int32_t stack_size,
                                   sup_thread_entry_t entry) {
  return thread_table_entry_t{name, priority, stack_size, nullptr, nullptr, entry, nullptr, 0};
}

// For a body that takes an argument; what it points to must outlive the thread.
constexpr thread_table_entry_t row(const char* name, int32_t priority, int32_t stack_size,
                                   sup_thread_entry_t entry, void* arg) {
  return thread_table_entry_t{name, priority, stack_size, nullptr, arg, entry, nullptr, 0};
}

}  // namespace

void kelvane_thread_placeholder(void* /*arg*/) {}

// An extra row fails to compile, but a missing one is filled with zeros and reads as an early end
// row. constinit guarantees that the table is ready before any dynamic initialiser runs.
constinit thread_table_entry_t kelvane_thread_table[kKelvaneThreadCount + 1] = {
    row("V4Lcamif", 3, kStack8k, kelvane_thread_placeholder),
    row("V4Lcamif", 3, kStack8k, kelvane_thread_placeholder),
    row("Navdata", 20, kStack8k, navdata_thread_body),
    row("vp_com_server", 15, kStack8k, vp_com_server_thread, &kelvane_state_record.com_server),
    row("ATcodec_Commands_Server", 10, kStackLarge, atcodec_server_thread),
    row("Acquisition", 9, kStack8k, acquisition_thread_body),
    row("log_thread", 25, kStack8k, log_thread_body),
    row("FlashMgr", 25, kStack16k, flashmgr_thread),
    row("vbat", 25, kStack8k, vbat_thread),
    row("Video", 21, kStack16k, kelvane_thread_placeholder),
    row("Video_Hori", 22, kStack16k, kelvane_thread_placeholder),
    row("Master", 24, kStackLarge, master_thread_body),
    row("Leds", 24, kStack8k, leds_thread_body),
    thread_table_entry_t{},
};
