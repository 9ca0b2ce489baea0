// control_altitude_integrator: the altitude error into a vertical-speed
// reference (a climb is positive).
#include <algorithm>
#include <cstdint>

#include "flight/control/control.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"

namespace {

// Only the climb side is limited here; descents are limited by the
// reference modes.
constexpr float kIntegralMax = 200.0f;  // mm/s
constexpr float kClimbMax = 500.0f;     // mm/s

int32_t altitude_error(int32_t reference, int32_t altitude) {
  const int64_t e = static_cast<int64_t>(reference) - altitude;
  return static_cast<int32_t>(std::clamp<int64_t>(e, INT32_MIN, INT32_MAX));
}

}  // namespace

constinit control_altitude_integrator_state_t control_altitude_integrator_state =
    kControlAltitudeIntegratorStateAtLoad;

void control_altitude_integrator(control_context_t* c, int32_t mode) {
  control_altitude_integrator_state_t& s = control_altitude_integrator_state;
  if (mode == 0) {
    c->alt_err = 0;
    c->int_alt = 0.0f;
  } else {
    const control_gains_t g = control_gains_load();
    c->alt_err = altitude_error(c->alt_ref, kelvane_get_altitude());
    if (mode == s.last_mode) {
      c->int_alt += g.alt_ki * kControlStepSeconds * static_cast<float>(c->alt_err);
      c->int_alt = std::min(c->int_alt, kIntegralMax);
    } else {
      // A mode change starts from the present climb.
      c->int_alt = control_climb_rate();
    }
    c->vz_ref = std::min(g.alt_kp * static_cast<float>(c->alt_err) + c->int_alt, kClimbMax);
  }
  s.last_mode = mode;
  navdata_set_altitude_integrator(c->int_alt, static_cast<float>(c->alt_ref));
}
