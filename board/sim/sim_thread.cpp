#include "board/sim/sim_thread.h"

#include <sched.h>
#include <unistd.h>

#include <csignal>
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

void* hardware_thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  block_program_signals();
  (*body)();
  return nullptr;
}

}  // namespace

int start_hardware_thread(pthread_t* thread, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Explicit default policy: never inherit the creator's SCHED_RR.
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  sched_param param{};
  pthread_attr_setschedparam(&attr, &param);
  // Any CPU the process may use, not the program's single one.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu) {
    CPU_SET(static_cast<int>(cpu), &cpus);
  }
  pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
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
  int result = pthread_create(thread, &attr, hardware_thread_main, owned);
  if (result != 0) {
    // The affinity may name CPUs outside our cgroup: retry without it.
    pthread_attr_destroy(&attr);
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &param);
    result = pthread_create(thread, &attr, hardware_thread_main, owned);
    if (result != 0) {
      delete owned;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return result;
}

}  // namespace sim
