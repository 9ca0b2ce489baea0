// "log_thread": parks itself at start; each time it is woken it dumps the
// stored log on standard output and parks again.
#pragma once

#include "platform/os/sup_thread.h"

void log_thread_body(void* arg);
// Resumes the thread once its record is known: 0, or -1 before that.
int log_thread_wake();
// The thread's record, NULL until the thread has started.
sup_thread_t* log_thread_record();
