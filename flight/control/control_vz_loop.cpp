// control_vz_loop: the spin-up ramp, the vertical-speed loop, the learning of
// the hover thrust and the tilt compensation of both vertical terms.
#include "flight/control/control.h"
#include "flight/navdata/navdata.h"

namespace {

constexpr int32_t kModeSpinup = 0;
constexpr int32_t kModeClosedLoop = 3;
constexpr float kVzOutMax = 255.0f;
constexpr float kThrustMax = 200.0f;

}  // namespace

void control_vz_loop(control_context_t* c, int32_t mode) {
  float u;
  if (mode == kModeSpinup) {
    control_vz_spinup(c);
    u = 0.0f;
  } else if (mode == kModeClosedLoop) {
    u = control_vz_closed_loop(c);
  } else {
    u = c->thrust_cmd;
  }
  if (mode != kModeSpinup) {
    control_vz_adapt_hover_thrust(c, u);
  }

  const float tilt = control_tilt_factor(c);
  c->vz_out = control_limit(u / tilt, kVzOutMax);
  if (mode != kModeSpinup) {
    c->thrust = control_limit(c->hover_thrust, kThrustMax);
  }
  // In the spin-up the ramp value itself is divided, step after step.
  c->thrust = c->thrust / tilt;

  navdata_set_vz_loop(control_truncate(c->thrust), control_truncate(c->thrust + c->vz_out));
  navdata_set_altitude_integrator(c->int_vz, c->vz_ref);
}
