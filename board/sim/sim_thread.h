// Threads of the simulated board stand for hardware: they run at a real-time
// priority off the program's CPU where the rights exist (else under the
// default policy on any CPU) and never take the OS layer's signals.
#pragma once

#include <pthread.h>

#include <functional>

namespace sim {

// The one CPU the flight program's threads use: KELVANE_SIM_CPU when this
// process may use it, else the first CPU it may use.
int program_cpu();

// Starts a hardware thread. Returns 0 or an errno value.
int start_hardware_thread(pthread_t* thread, std::function<void()> body);

// Blocks SIGRTMIN, SIGUSR1 and SIGUSR2 in the calling thread.
void block_program_signals();

}  // namespace sim
