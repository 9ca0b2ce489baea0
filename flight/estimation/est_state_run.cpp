// Its own unit: the motor test program links its own version in its place.
#include <atomic>

#include "flight/estimation/attitude.h"
#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/estimation/velocity.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// A pending flat trim wins over the manual trim. With neither, est->trims keeps what the velocity
// update last left there.
void apply_trims(est_context_t* est) {
  est_module_state_t& m = est_module_state;
  std::atomic_ref flat_trim(m.flat_trim_request);
  if (flat_trim.load(std::memory_order_relaxed) == 1) {
    for (int k = 0; k < 3; ++k) {
      est->trims[k] = est->accs_out[k];
    }
    // Limits x and y in place and queues the save.
    kelvane_set_accs_infos(est->trims);
    flat_trim.store(0, std::memory_order_relaxed);
    // Comes after kelvane_set_accs_infos, so the manual trims take the limited values and not the
    // measured ones.
    est_manual_trims_follow(est->trims);
  } else if (config_record.manual_trim != 0) {
    float manual[3];
    est_manual_trims(manual);
    // Degrees to radians to mg; the minus on roll matches the one in est_trim_roll_degrees. The z
    // trim is left alone.
    est->trims[0] = kDegToRad * manual[0] * kMgPerRad;
    est->trims[1] = -kDegToRad * manual[1] * kMgPerRad;
  }
}

}  // namespace

// The order carries data: est_publish_gyros needs the bias that est_update_attitude has just
// refreshed. est_integrate_gyros runs before rates_out is rewritten, so it sums the rates
// published one step earlier.
int32_t est_state_run(void* context) {
  auto* est = static_cast<est_context_t*>(context);
  const adc_frame_t& frame = *est->frame;
  est_filter_battery(*est->battery_raw, &est->battery);
  est_ultrasound_altitude(frame.ultrasound);

  const auto temperature = static_cast<float>(frame.temperature);
  est_filter_accs(est->accs_out, frame.accs, &est->accs, temperature);
  est_filter_gyros(est->rates, frame.gyros, &est->gyros);
  est_integrate_gyros(est->rates_out, est->gyro_sum, &est->gyro_count);
  est_update_attitude(&est->attitude, est->accs_out, est->rates, est->attitude_matrix, est->trims);
  est_publish_gyros(est->rates_out, est->rates, &est->attitude);

  apply_trims(est);

  const bool flying = kelvane_state_test(STATE_FLYING) != 0;
  if (flying) {
    // The order is pitch, roll, yaw, unlike quat_integrate_attitude's roll, pitch, yaw.
    const float angles[3] = {est->attitude.theta, est->attitude.phi, est->attitude.psi};
    est_velocity_update(est->accs_out, est->attitude_matrix, angles, est->trims);
  } else {
    est_estimate_gyro_drift(&est->gyros, frame.gyros);
    est_velocity_reset();
    est_reset_velocity_counter();
    // The trims adapted in flight are kept for the next one.
    if (est_module_state.was_flying == 1 && config_record.outdoor == 0) {
      kelvane_set_accs_infos(est->trims);
    }
  }
  navdata_set_trims(0.0f, est_trim_pitch_degrees(est->trims), est_trim_roll_degrees(est->trims));
  est_module_state.was_flying = flying ? 1 : 0;
  return kEstStateRun;
}
