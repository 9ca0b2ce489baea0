#include "board/sim/sim_thread.h"

#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace sim {

void block_program_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Hardware keeps its own time whatever the host is doing: where real-time
// rights exist the devices run at a fixed real-time priority, off the
// program's CPU, so that a busy host cannot hold a sensor frame past the
// program's 20 ms read budget. Above every thread of the flight program.
constexpr int kHardwarePriority = 60;

void* hardware_thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  block_program_signals();
  (*body)();
  return nullptr;
}

cpu_set_t allowed_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    CPU_ZERO(&cpus);
  }
  return cpus;
}

// Creates the thread with this policy on these CPUs (none: any).
int create(pthread_t* thread, int policy, int priority, const cpu_set_t* cpus, void* owned) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Explicit policy: never inherit the creator's SCHED_RR.
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, policy);
  sched_param param{};
  param.sched_priority = priority;
  pthread_attr_setschedparam(&attr, &param);
  if (cpus != nullptr && CPU_COUNT(cpus) > 0) {
    pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
  }
  const int result = pthread_create(thread, &attr, hardware_thread_main, owned);
  pthread_attr_destroy(&attr);
  return result;
}

}  // namespace

int program_cpu() {
  const cpu_set_t allowed = allowed_cpus();
  const char* wanted = std::getenv("KELVANE_SIM_CPU");
  if (wanted != nullptr && wanted[0] != '\0') {
    const int cpu = std::atoi(wanted);
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) {
      return cpu;
    }
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      return cpu;
    }
  }
  return 0;
}

int start_hardware_thread(pthread_t* thread, std::function<void()> body) {
  cpu_set_t others = allowed_cpus();
  CPU_CLR(program_cpu(), &others);
  cpu_set_t any = allowed_cpus();
  // The caller's signal mask is inherited: block the program's signals for the
  // moment of creation so no signal can reach the new thread before it blocks
  // them itself.
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGRTMIN);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto* owned = new std::function<void()>(std::move(body));
  int result = create(thread, SCHED_FIFO, kHardwarePriority, &others, owned);
  if (result != 0) {
    // No real-time rights: the default policy on any CPU.
    result = create(thread, SCHED_OTHER, 0, &any, owned);
  }
  if (result != 0) {
    delete owned;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace sim
