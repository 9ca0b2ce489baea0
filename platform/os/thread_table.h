// The program's threads as one static table, started in table order.
#pragma once

#include <cstdint>

#include "platform/os/sup_thread.h"

struct thread_table_entry_t {
  const char* name;  // NULL ends the table
  int32_t priority;
  int32_t stack_size;
  void* stack_area;  // passed on, unused
  void* arg;
  sup_thread_entry_t entry;
  sup_thread_t* handle;  // written when the row starts
  uintptr_t spare;
};

int thread_table_start_all(thread_table_entry_t* table);
int thread_table_start(thread_table_entry_t* table, int32_t row, void* arg);
int32_t thread_table_find(const thread_table_entry_t* table, const char* name);
int32_t thread_table_find_by_handle(const thread_table_entry_t* table, const sup_thread_t* handle,
                                    int32_t default_row);
sup_thread_t* thread_table_get_handle(const thread_table_entry_t* table, int32_t row);
int thread_table_suspend(thread_table_entry_t* table, int32_t row);
int thread_table_resume(thread_table_entry_t* table, int32_t row);
int thread_table_set_priority(thread_table_entry_t* table, int32_t row, int32_t priority);
int thread_table_join(thread_table_entry_t* table, int32_t row);
int thread_table_suspend_others(thread_table_entry_t* table, const sup_thread_t* handle);
