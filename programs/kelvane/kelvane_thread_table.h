// The flight program's threads, started in table order by app_init.
#pragma once

#include "platform/os/thread_table.h"

// Thirteen rows and the all-zero end row.
inline constexpr int kKelvaneThreadCount = 13;
extern thread_table_entry_t kelvane_thread_table[kKelvaneThreadCount + 1];

// Body of a row whose thread has no work yet: it returns at once.
void kelvane_thread_placeholder(void* arg);
