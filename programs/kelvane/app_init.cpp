// The flight program's application start-up: its components in dependency
// order, then the thread table.
#include <sys/mman.h>

#include "board/board.h"
#include "platform/os/startup.h"
#include "platform/os/thread_table.h"
#include "programs/kelvane/kelvane_thread_table.h"

int app_init() {
  // Page faults must not stall the 200 Hz loop.
  board_mlockall(MCL_CURRENT | MCL_FUTURE);
  return thread_table_start_all(kelvane_thread_table);
}
