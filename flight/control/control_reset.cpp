// control_reset: the reset of the control context, full at init and partial
// at every landed step, with the loading of the built-in gains.
#include "flight/control/control.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// The learnt hover thrust of a full reset, PWM units, until the trims
// record overwrites it.
constexpr float kHoverThrustAtReset = 155.0f;
// Spin-up ticks held at the floor before the ramp climbs on.
constexpr int32_t kSpinupPause = 24;

void load_gains(int32_t without_shell) {
  const control_gain_sets_t* sets = control_builtin_gains();
  control_store_gain_words(without_shell != 0 ? sets->without_shell : sets->with_shell);
}

}  // namespace

constinit control_reset_state_t control_reset_state = kControlResetStateAtLoad;

void control_reset(control_context_t* c, int32_t full) {
  kelvane_state_set(STATE_FLYING, 0);

  control_reset_state_t& s = control_reset_state;
  const int32_t without_shell = config_record.flight_without_shell;
  if (full == 1) {
    if (s.first_call != 0) {
      s.shell_mode = without_shell;
    }
    load_gains(s.shell_mode);
    c->hover_thrust = kHoverThrustAtReset;
    if (c->angles != nullptr) {
      c->trim_theta = c->angles[0];
      c->trim_phi = c->angles[1];
    }
  } else {
    // Gains set by AT*GAIN hold until the hull mode changes while landed.
    if (s.first_call != 0 || without_shell != s.shell_mode) {
      load_gains(without_shell);
    }
    s.shell_mode = without_shell;
    s.first_call = 0;
  }

  c->int_phi = 0.0f;
  c->int_p = 0.0f;
  c->int_theta = 0.0f;
  c->mix_a = 0.0f;
  c->mix_b = 0.0f;
  c->mix_c = 0.0f;
  c->vz_out = 0.0f;
  c->thrust = 0.0f;
  c->vz_ref = 0.0f;
  c->int_vz = 0.0f;
  c->int_alt = 0.0f;
  c->alt_ref = 0;
  c->mix_saturation = 0;
  c->takeoff_phase = 0;
  for (int32_t& pwm : c->motor_pwm) {
    pwm = 0;
  }
  control_filter_clear(&c->tilt_a_filter);
  control_filter_clear(&c->tilt_b_filter);
  control_filter_clear(&c->yaw_filter);
  c->spinup_pause = kSpinupPause;
  c->braking_time = 0.0f;
  c->hover_thrust_adapt = 0;
  c->hover_int_theta = 0.0f;
  c->hover_int_phi = 0.0f;
  c->hover_theta = 0.0f;
  c->hover_phi = 0.0f;
  c->psi_ref = 0.0f;
  c->above_ceiling = 0;
  c->near_ceiling = 0;
  c->braking_chosen = 0;
}
