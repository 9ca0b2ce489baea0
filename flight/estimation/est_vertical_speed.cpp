// Its own unit, so that another program can link its own version in its
// place; its filter coefficients are data, chosen by the velocity reset.
#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/state/kelvane_state.h"
#include "platform/maths/filters.h"

float est_vertical_speed(float acc_z) {
  us_vz_state_t& s = us_vz_state;
  if (kelvane_get_ultrasound_flag() != 0) {
    bool measure = true;
    // A floor step is no climb: the first jump echoes are skipped.
    if (kelvane_get_ultrasound_word() == 0) {
      s.skip = 0;
    } else {
      s.skip += 1;
      measure = s.skip > kVzJumpSkip;
      if (measure) {
        s.skip = 0;
      }
    }
    if (measure) {
      s.measured = iir_filter_step(1, s.derivative_b, s.derivative_a,
                                   static_cast<float>(kelvane_get_altitude()), s.derivative_in,
                                   s.derivative_out);
    }
  }
  // The climb rate is up, the estimate down.
  const float error = -s.measured - s.integrator_out[0];
  const float u = iir_filter_step(1, kObserverPiB, kObserverPiA, error, s.pi_in, s.pi_out);
  return iir_filter_step(1, kObserverIntegratorB, kObserverIntegratorA, u + acc_z, s.integrator_in,
                         s.integrator_out);
}
