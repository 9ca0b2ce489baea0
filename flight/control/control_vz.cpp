// The pieces of the vertical-speed loop that every program's version of it
// shares: the spin-up ramp, the closed loop on vertical speed and the
// learning of the hover thrust.
#include <cmath>

#include "flight/control/control.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"

namespace {

// The ramp ticks every 10 steps: +4 per tick below 180 (+1 above), with a
// pause of spinup_pause ticks once the motors turn above their floor.
constexpr int32_t kSpinupTickSteps = 10;
constexpr float kSpinupStep = 1.0f;
constexpr float kSpinupBoost = 3.0f;
constexpr float kSpinupBoostBelow = 180.0f;

constexpr int32_t kAdaptHoldoffSteps = 300;  // 1.5 s after the spin-up
constexpr float kAdaptTimeConstant = 0.5f;   // s, at the start
constexpr float kAdaptTimeGrowth = 0.001f;   // s per step inside the band
constexpr int32_t kAdaptSteps = 1000;
constexpr float kAdaptFrozen = 120000.0f;  // s: the estimate no longer moves
// The hover thrust a sound airframe needs, PWM units.
constexpr float kHoverThrustMin = 135.0f;
constexpr float kHoverThrustMax = 170.0f;

constexpr float kIntegratorBand = 100.0f;  // mm/s of reference
constexpr float kIntegralMax = 50.0f;

}  // namespace

constinit control_vz_state_t control_vz_state = kControlVzStateAtLoad;

bool control_pilot_vertical_active(control_context_t* c) {
  if (control_load_word(c->input_source) == kControlSourcePcmd) {
    return control_pcmd_load().vz != 0.0f;
  }
  return ui_get_gaz_input() != 0;
}

void control_vz_spinup(control_context_t* c) {
  control_vz_state_t& s = control_vz_state;
  s.spinup_countdown -= 1;
  if (s.spinup_countdown <= 0) {
    s.spinup_countdown = kSpinupTickSteps;
    if (c->thrust > kControlMotorFloor && c->spinup_pause > 0) {
      c->spinup_pause -= 1;
    } else {
      c->thrust += kSpinupStep;
      if (c->thrust < kSpinupBoostBelow) {
        c->thrust += kSpinupBoost;
      }
    }
  }
  s.holdoff = kAdaptHoldoffSteps;
  s.adapt_count = 0;
  s.tracked_thrust = c->thrust;
  c->int_alt = 0.0f;
  s.k = kAdaptTimeConstant;
}

float control_vz_closed_loop(control_context_t* c) {
  const control_gains_t g = control_gains_load();
  const float e = c->vz_ref + kelvane_get_velocity()[2];
  // No integration into a saturated mixer, nor while a large reference is
  // being followed.
  const int32_t sat = c->mix_saturation;
  const bool free = sat == 0 || (sat == -1 && e > 0.0f) || (sat == 1 && e < 0.0f);
  if (free && std::fabs(c->vz_ref) < kIntegratorBand) {
    c->int_vz += g.vz_ki * kControlStepSeconds * e;
  }
  c->int_vz = control_limit(c->int_vz, kIntegralMax);
  return g.vz_kp * e + c->int_vz;
}

void control_vz_adapt_hover_thrust(control_context_t* c, float u) {
  control_vz_state_t& s = control_vz_state;
  if (control_machine_state() == kCtrlStateLanding) {
    return;
  }
  if (s.holdoff > 0) {
    s.holdoff -= 1;
    return;
  }
  if (control_pilot_vertical_active(c) || c->hover_thrust_adapt != 1) {
    return;
  }
  s.tracked_thrust += kControlStepSeconds * (u + c->hover_thrust - s.tracked_thrust) / s.k;
  if (s.adapt_count >= kAdaptSteps) {
    s.k = kAdaptFrozen;
  } else if (s.tracked_thrust > kHoverThrustMin && s.tracked_thrust < kHoverThrustMax) {
    s.k += kAdaptTimeGrowth;
    s.adapt_count += 1;
  }
  if (s.tracked_thrust < kHoverThrustMin) {
    s.tracked_thrust = kHoverThrustMin;
  } else if (s.tracked_thrust > kHoverThrustMax) {
    s.tracked_thrust = kHoverThrustMax;
  }
  c->hover_thrust = s.tracked_thrust;
  c->hover_thrust_adapt = 0;
}
