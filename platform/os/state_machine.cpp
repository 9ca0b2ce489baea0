// The engine of the flight core's table-driven state machines.
#include "platform/os/state_machine.h"

#include <cstdint>

namespace {

// Only the low 16 bits of an init result tell failure.
constexpr int32_t kInitFailureMask = 0xFFFF;
constexpr int32_t kResetStepResult = -1;

}  // namespace

int32_t state_machine_init(state_machine_t* machine, void* context) {
  machine->context = nullptr;
  int32_t result = 0;
  if (machine->init != nullptr) {
    result = machine->init(context);
    if ((result & kInitFailureMask) != 0) {
      return result;
    }
  }
  machine->context = context;
  return result;
}

int32_t state_machine_step(state_machine_t* machine) {
  // Other threads may write the forced or current state: each is read once.
  const int32_t forced = machine->forced;
  if (forced > 0) {
    const int32_t next = machine->handlers[forced](machine->context);
    machine->forced = next;
    machine->previous = next;
    return 0;
  }
  const int32_t state = machine->state;
  if (state > 0) {
    const int32_t next = machine->handlers[state](machine->context);
    machine->previous = state;
    if (next != state) {
      machine->state = next;
      machine->last_different = state;
    }
    return 0;
  }
  machine->state = machine->handlers[0](machine->context);
  machine->previous = state;
  return kResetStepResult;
}
