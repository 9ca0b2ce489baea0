// Table-driven state machines: a step runs the handler of the current (or
// forced) state and its result becomes the next state.
#pragma once

#include <cstdint>

using state_handler_t = int32_t (*)(void* context);
using state_init_t = int32_t (*)(void* context);

inline constexpr int32_t kStateMachineMaxStates = 16;

struct state_machine_t {
  int32_t state;
  int32_t previous;
  int32_t last_different;
  int32_t forced;
  void* context;
  state_init_t init;
  state_handler_t handlers[kStateMachineMaxStates];
};

int32_t state_machine_init(state_machine_t* machine, void* context);
int32_t state_machine_step(state_machine_t* machine);
