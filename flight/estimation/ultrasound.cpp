// The ultrasound code's state records, and the restart of the climb-rate
// filter that the velocity reset runs.
#include "flight/estimation/ultrasound.h"

#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

us_altitude_state_t us_altitude_state;
us_deaf_state_t us_deaf_state;
us_vz_state_t us_vz_state;

void us_vertical_speed_reset(int32_t choose_coefficients) {
  us_vz_state_t& s = us_vz_state;
  const int32_t freq = config_record.ultrasound_freq;
  if (choose_coefficients == 1 && freq != s.coefficients_freq) {
    const bool slow = freq == kUltrasoundFreqSlow;
    for (int k = 0; k < 2; ++k) {
      s.derivative_b[k] = slow ? kVzDerivativeSlowB[k] : kVzDerivativeB[k];
      s.derivative_a[k] = slow ? kVzDerivativeSlowA[k] : kVzDerivativeA[k];
    }
    s.coefficients_freq = freq;
  }
  s.pi_in[0] = 0.0f;
  s.pi_out[0] = 0.0f;
  s.integrator_in[0] = 0.0f;
  s.integrator_out[0] = 0.0f;
  // The derivative starts from rest at the present height: an output
  // history holding the height itself would read as a climb of two thirds
  // of it per second.
  s.derivative_in[0] = static_cast<float>(kelvane_get_altitude());
  s.derivative_out[0] = 0.0f;
  s.measured = 0.0f;
}
