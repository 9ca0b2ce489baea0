// Its own unit: the motor test program links its own version in its place.
#include "flight/estimation/attitude.h"
#include "flight/estimation/estimation.h"
#include "flight/estimation/velocity.h"

namespace {
constexpr int32_t kLowBitsMask = 0xFFFF;
}  // namespace

// Stays in this state, one attempt per step, until the gyro calibration finds steady samples. Only
// then are the filters, attitude and velocity started, all from the frame that passed.
int32_t est_state_calibrate(void* context) {
  auto* est = static_cast<est_context_t*>(context);
  const adc_frame_t& frame = *est->frame;
  est_init_battery(*est->battery_raw, &est->battery);
  est_load_acc_calibration(&est->accs);
  int32_t next = kEstStateCalibrate;
  if ((est_calibrate_gyro_offsets(&est->gyros, frame.gyros) & kLowBitsMask) == 0) {
    est_init_acc_filters(est->accs_out, frame.accs, &est->accs,
                         static_cast<float>(frame.temperature), est->trims);
    est_init_gyro_filters(est->rates, est->rates_out, frame.gyros, &est->gyros);
    // Must follow both filter starts: it reads the accs_out and rates they have just filled.
    est_init_attitude(&est->attitude, est->accs_out, est->rates);
    est_velocity_reset();
    next = kEstStateRun;
  }
  // Runs on failed attempts too, so the manual trims mirror est->trims from the first step.
  est_manual_trims_follow(est->trims);
  return next;
}
