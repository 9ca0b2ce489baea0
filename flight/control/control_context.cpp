// The control laws' shared records and the built-in gain sets.
#include "flight/control/control_context.h"

#include <atomic>

control_context_t control_context{};
control_gains_t control_gains{};

// Integers before the division by 1024 (the hover gains by 32768), in the
// gain order pq_kp, r_kp, r_ki, ea_kp, ea_ki, alt_kp, alt_ki, vz_kp, vz_ki,
// hov_kp, hov_ki. The light hull without its shell wants softer attitude and
// hover gains.
constinit const control_gain_sets_t kControlBuiltinGains{
    .with_shell = {20000, 100000, 10000, 9000, 8000, 2000, 400, 100, 50, 8000, 8000},
    .without_shell = {20000, 100000, 10000, 8000, 7000, 2000, 400, 100, 50, 7000, 6000},
};

namespace {

// The AT thread (AT*PWM) and the emergencies set the state while the
// Acquisition thread steps the machine.
int32_t relaxed_load(const int32_t& word) {
  return std::atomic_ref(const_cast<int32_t&>(word)).load(std::memory_order_relaxed);
}

constinit const control_gain_sets_t* g_builtin_gains = &kControlBuiltinGains;
constinit const state_machine_t* g_machine = nullptr;
constinit const control_altitude_constants_t* g_altitude_constants = &kControlAltitudeConstants;

}  // namespace

void control_set_builtin_gains(const control_gain_sets_t* sets) {
  g_builtin_gains = sets != nullptr ? sets : &kControlBuiltinGains;
}

const control_gain_sets_t* control_builtin_gains() {
  return g_builtin_gains;
}

void control_set_altitude_constants(const control_altitude_constants_t* constants) {
  g_altitude_constants = constants != nullptr ? constants : &kControlAltitudeConstants;
}

const control_altitude_constants_t* control_altitude_constants() {
  return g_altitude_constants;
}

constinit control_pcmd_t control_pcmd{
    .flag = 1, .roll = 0, .pitch = 0, .yaw_rate = 0.0f, .vz = 0.0f};

constinit float control_braking_duration = 1.5f;

constinit int32_t control_altitude_reference_flag = 0;

void control_bind_machine(const state_machine_t* machine) {
  g_machine = machine;
}

int32_t control_machine_state() {
  return g_machine != nullptr ? relaxed_load(g_machine->state) : kCtrlStateEmergency;
}

int32_t control_machine_forced() {
  return g_machine != nullptr ? relaxed_load(g_machine->forced) : 0;
}
