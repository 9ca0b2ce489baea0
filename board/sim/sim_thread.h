// Threads of the simulated board stand for hardware: they run under the
// default policy on any CPU and never take the OS layer's signals.
#pragma once

#include <pthread.h>

#include <functional>

namespace sim {

// Starts a hardware thread. Returns 0 or an errno value.
int start_hardware_thread(pthread_t* thread, std::function<void()> body);

// Blocks SIGRTMIN, SIGUSR1 and SIGUSR2 in the calling thread.
void block_program_signals();

}  // namespace sim
