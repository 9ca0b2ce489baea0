// Operations on a static thread table; rows are addressed by index, which the
// caller keeps in range.
#include "platform/os/thread_table.h"

#include <cstdio>
#include <cstring>

#include "platform/os/os_wrappers.h"

namespace {

void start_row(thread_table_entry_t& row, void* arg) {
  std::printf("Starting thread %s\n", row.name);
  os_thread_start(row.entry, arg, &row.handle, row.priority, row.name, row.stack_area,
                  row.stack_size, &row.spare);
}

}  // namespace

// The row after the last thread must have a null name, since that alone ends the walk. Rows are
// started in table order with their own arguments.
int thread_table_start_all(thread_table_entry_t* table) {
  for (thread_table_entry_t* row = table; row->name != nullptr; ++row) {
    start_row(*row, row->arg);
  }
  return 0;
}

// A null arg selects the argument stored in the row, so a caller cannot use this call to replace a
// stored argument with null.
int thread_table_start(thread_table_entry_t* table, int32_t row, void* arg) {
  if (row < 0) {
    return -1;
  }
  thread_table_entry_t& entry = table[row];
  start_row(entry, arg != nullptr ? arg : entry.arg);
  return 0;
}

// A null name skips the scan and ends in the same message and -1. The functions that take a row
// refuse that -1, so the result can be handed to them directly.
int32_t thread_table_find(const thread_table_entry_t* table, const char* name) {
  if (name != nullptr) {
    for (int32_t row = 0; table[row].name != nullptr; ++row) {
      if (std::strcmp(table[row].name, name) == 0) {
        return row;
      }
    }
  }
  std::printf("Thread %s is not in thread_table_entry_t \n", name != nullptr ? name : "(null)");
  return -1;
}

int32_t thread_table_find_by_handle(const thread_table_entry_t* table, const sup_thread_t* handle,
                                    int32_t default_row) {
  // A null handle matches the first row that has not been started, because such a row still holds
  // null.
  for (int32_t row = 0; table[row].name != nullptr; ++row) {
    if (table[row].handle == handle) {
      return row;
    }
  }
  return default_row;
}

sup_thread_t* thread_table_get_handle(const thread_table_entry_t* table, int32_t row) {
  return row < 0 ? nullptr : table[row].handle;
}

namespace {

// -1 for a negative row, 0 for a row not started, else op on its thread and 0.
template <typename Op>
int on_started_row(thread_table_entry_t* table, int32_t row, Op op) {
  if (row < 0) {
    return -1;
  }
  // The handle is null until os_thread_start fills it in, so operations on a row not yet started
  // do nothing and still report 0.
  if (table[row].handle != nullptr) {
    op(table[row].handle);
  }
  return 0;
}

}  // namespace

int thread_table_suspend(thread_table_entry_t* table, int32_t row) {
  return on_started_row(table, row, os_thread_suspend);
}

int thread_table_resume(thread_table_entry_t* table, int32_t row) {
  return on_started_row(table, row, os_thread_resume);
}

int thread_table_set_priority(thread_table_entry_t* table, int32_t row, int32_t priority) {
  return on_started_row(
      table, row, [priority](sup_thread_t* thread) { os_thread_set_priority(thread, priority); });
}

int thread_table_join(thread_table_entry_t* table, int32_t row) {
  return on_started_row(table, row, os_thread_join);
}

int thread_table_suspend_others(thread_table_entry_t* table, const sup_thread_t* handle) {
  for (thread_table_entry_t* row = table; row->name != nullptr; ++row) {
    // The thread named by handle keeps running. If handle belongs to no row, every started row is
    // suspended, including the caller's own if it has one.
    if (row->handle != nullptr && row->handle != handle) {
      os_thread_suspend(row->handle);
    }
  }
  return 0;
}
