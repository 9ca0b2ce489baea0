// Links of the acquisition loop that record what the loop asks of them.
#pragma once

#include <cstdint>
#include <vector>

#include "flight/acquisition/acquisition.h"

namespace acq_test {

struct links_probe_t {
  // An estimation machine: state 1 calibrates, 2 runs; each step counts.
  state_machine_t estimation{};
  int32_t estimation_steps = 0;
  // The state estimation_step returns; a test sets it to 2 to let calibration end with the next
  // step.
  int32_t estimation_next = 1;
  float attitude[3] = {};
  // The bound pointers are borrowed from whoever calls the bind functions and are null until then.
  float* bound_accs = nullptr;
  float* bound_gyros = nullptr;
  acq_context_t* bound_context = nullptr;
  // A control machine whose steps count.
  state_machine_t control{};
  int32_t control_steps = 0;
  float* bound_angles = nullptr;
  int32_t pcmd_forgotten = 0;
  int32_t input_locked = 0;
  std::vector<int32_t> input_resets;
  int32_t loop_hooks = 0;
  std::vector<int32_t> start_infos;
};

// The links are plain functions with no argument for a test object, so they reach their records
// through this one instance, shared by every file that includes the header.
inline links_probe_t& probe() {
  static links_probe_t instance;
  return instance;
}

inline int32_t estimation_idle(void* /*context*/) {
  return 0;
}
inline int32_t estimation_step(void* /*context*/) {
  ++probe().estimation_steps;
  return probe().estimation_next;
}
// Returns the machine's own state, so stepping never moves it out of the state a test chose.
inline int32_t control_step(void* /*context*/) {
  ++probe().control_steps;
  return probe().control.state;
}

inline state_machine_t* bind_estimation(acq_context_t* context, float* accs, float* gyros) {
  links_probe_t& p = probe();
  p.bound_context = context;
  p.bound_accs = accs;
  p.bound_gyros = gyros;
  state_machine_init(&p.estimation, context);
  return &p.estimation;
}
inline void attitude(float* angles) {
  // Copied at each call, so a test can change the attitude between cycles.
  for (int i = 0; i < 3; ++i) {
    angles[i] = probe().attitude[i];
  }
}
inline state_machine_t* bind_control(float* euler_angles, float* /*gyros*/) {
  probe().bound_angles = euler_angles;
  return &probe().control;
}
inline void forget_pcmd() {
  ++probe().pcmd_forgotten;
}
inline int32_t input_lock() {
  return probe().input_locked;
}
inline void input_reset(int32_t force) {
  probe().input_resets.push_back(force);
}
inline int32_t loop_hook() {
  ++probe().loop_hooks;
  return 0;
}
inline void start_info(int32_t wifi_ok) {
  probe().start_infos.push_back(wifi_ok);
}

// Filled by position: the order must follow the fields of acq_links_t.
inline constexpr acq_links_t kProbeLinks{bind_estimation, attitude,    bind_control, forget_pcmd,
                                         input_lock,      input_reset, loop_hook,    start_info};

// A fresh probe, installed; the estimation machine calibrates (state 1).
inline void install_probe_links() {
  links_probe_t& p = probe();
  // Clears counts, vectors and bound pointers left by an earlier test. It has to come before the
  // states and handlers are set, as it would wipe them too.
  p = links_probe_t{};
  p.estimation.state = 1;
  p.estimation.handlers[0] = estimation_idle;
  p.estimation.handlers[1] = estimation_step;
  p.estimation.handlers[2] = estimation_step;
  p.control.state = 2;
  // Every control state gets the same counting step, so the count does not depend on the state
  // chosen.
  for (int i = 0; i < 9; ++i) {
    p.control.handlers[i] = control_step;
  }
  acquisition_set_links(&kProbeLinks);
}

}  // namespace acq_test
