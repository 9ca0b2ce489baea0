// One cycle of the control laws as the hovering and flying states run them,
// without the PWM frame's serial write.
#include <benchmark/benchmark.h>

#include "flight/animations/animations.h"
#include "flight/control/control.h"
#include "flight/state/kelvane_state.h"
#include "platform/os/state_machine.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Prepares the global control context and state record once, then runs the control laws in a fixed
// order: references, attitude, rates, altitude, vertical speed and finally the motor mixing. The
// context points into this object's angle and rate arrays, and the machine bound to the control
// module is also a member, so a Cycle must stay in place while it runs and must not be copied. The
// destructor unbinds the machine before it goes away.
struct Cycle {
  Cycle() {
    control_context = control_context_t{};
    control_context.angles = angles;
    control_context.rates = rates;
    machine.state = kCtrlStateHovering;
    control_bind_machine(&machine);
    control_reset(&control_context, 1);
    control_context.thrust = 155.0f;
    kelvane_state_record.kelvane_state = STATE_ALTITUDE_OK;
    kelvane_state_record.altitude = 480;
    kelvane_state_record.ultrasound_raw = 480;
    kelvane_state_record.velocity[0] = 120.0f;
    kelvane_state_record.velocity[1] = -60.0f;
    kelvane_state_record.velocity[2] = 15.0f;
  }
  ~Cycle() { control_bind_machine(nullptr); }

  void run(int32_t euler, int32_t reference, int32_t integrator, int32_t vz) {
    control_context_t* c = &control_context;
    // One cycle in eight, on steps 0, 8, 16 and so on, sees a new echo, so the timing averages
    // both paths.
    kelvane_state_record.ultrasound_flag = (step++ % 8) == 0 ? 1 : 0;
    anim_generate();
    control_euler_reference(c, euler);
    control_altitude_reference(c, reference);
    control_attitude_loop(c);
    control_rate_loop(c);
    control_altitude_integrator(c, integrator);
    control_vz_loop(c, vz);
    control_motor_mixing(c);
  }

  float angles[3] = {0.01f, -0.02f, 0.3f};
  float rates[3] = {0.05f, -0.02f, 0.01f};
  state_machine_t machine{};
  uint32_t step = 0;
};

void BM_ControlLawsHovering(benchmark::State& state) {
  Cycle cycle;
  for (auto _ : state) {
    cycle.run(0, 4, 0, 3);
    benchmark::DoNotOptimize(control_context.motor_pwm);
  }
}
BENCHMARK(BM_ControlLawsHovering);

void BM_ControlLawsFlying(benchmark::State& state) {
  Cycle cycle;
  // Set once before the loop, so the timed cycles all fly the same command.
  control_set_pcmd(1, 0x3e000000, 0x3d800000, 0, 0x3e800000);  // 0.125, 0.0625, 0, 0.25
  for (auto _ : state) {
    cycle.run(1, 4, 0, 3);
    benchmark::DoNotOptimize(control_context.motor_pwm);
  }
}
BENCHMARK(BM_ControlLawsFlying);

}  // namespace
