// The estimation machine, its links, and the sensor conversions that every
// program shares.
#include "flight/estimation/estimation.h"

#include <atomic>
#include <bit>
#include <cmath>

#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/maths/filters.h"
#include "platform/maths/matrix.h"
#include "programs/kelvane/config/config_table.h"

// Holds the estimation machine with its context, and the conversions its states use to turn raw
// sensor words into filtered accelerations, rates and trims. est_fsm_bind has to come before the
// first step, because the calibrate and run states follow the pointers it stores. Sensor words are
// scaled to physical units first and filtered second, and the init functions prime the histories
// that the filter functions continue. Optional links and tuning sit behind atomic pointers with
// defaults, and trim requests reach the run state through atomics in est_module_state.
est_context_t est_context;
est_module_state_t est_module_state;

constinit state_machine_t est_fsm{kEstStateCalibrate,
                                  0,
                                  0,
                                  0,
                                  nullptr,
                                  nullptr,
                                  {est_state_idle, est_state_calibrate, est_state_run}};

namespace {

// Stands in when no table is set, so the readers test single entries for null but never the table
// pointer.
constexpr est_links_t kNoLinks{};
std::atomic<const est_links_t*> g_links{&kNoLinks};
std::atomic<const est_tuning_t*> g_tuning{&kEstTuning};

// The user input's velocity mode at load: the camera velocity may be used.
constexpr int32_t kVelocityModeAtLoad = 2;

constexpr uint32_t kPicVersionMask = 0xFFFF;

}  // namespace

// Null restores the empty table. Only the pointer is kept, so the table must outlive its use; the
// release here pairs with the acquire in est_links, which makes its contents visible to the
// reader.
void est_set_links(const est_links_t* links) {
  g_links.store(links != nullptr ? links : &kNoLinks, std::memory_order_release);
}

const est_links_t* est_links() {
  return g_links.load(std::memory_order_acquire);
}

// Same contract as est_set_links, with kEstTuning as the fallback. est_velocity_reset reads the
// tuning, so a change shows at the next reset.
void est_set_tuning(const est_tuning_t* tuning) {
  g_tuning.store(tuning != nullptr ? tuning : &kEstTuning, std::memory_order_release);
}

const est_tuning_t* est_tuning() {
  return g_tuning.load(std::memory_order_acquire);
}

void est_report_battery(uint32_t mv, uint32_t filtered_mv) {
  // The pointer is loaded once, so the null test and the call see the same table even if another
  // is set in between.
  const est_links_t* links = est_links();
  if (links->vbat_update != nullptr) {
    links->vbat_update(mv, filtered_mv);
  }
}

int32_t est_ui_bit2() {
  const est_links_t* links = est_links();
  return links->ui_bit2 != nullptr ? links->ui_bit2() : 0;
}

int32_t est_ui_velocity_mode() {
  const est_links_t* links = est_links();
  return links->ui_velocity_mode != nullptr ? links->ui_velocity_mode() : kVelocityModeAtLoad;
}

// Take-off and landing are looked for in the forced state, emergency and landed in the current
// one. Without a control machine the answer is 0, not grounded.
int32_t est_control_grounded() {
  const est_links_t* links = est_links();
  const state_machine_t* machine =
      links->control_machine != nullptr ? links->control_machine() : nullptr;
  if (machine == nullptr) {
    return 0;
  }
  const int32_t forced = machine->forced;
  const int32_t state = machine->state;
  return (forced == kEstCtrlTakeOff || forced == kEstCtrlLanding || state == kEstCtrlEmergency ||
          state == kEstCtrlLanded)
             ? 1
             : 0;
}

int32_t est_altitude_reference_flag() {
  const est_links_t* links = est_links();
  return links->altitude_reference_flag != nullptr ? links->altitude_reference_flag() : 0;
}

// The context keeps pointers into the acquisition's record and the caller's two output arrays, so
// all of them must stay alive while the machine runs.
state_machine_t* est_fsm_bind(acq_context_t* context, float* accs, float* gyros) {
  est_context.frame = &context->frame;
  est_context.battery_raw = &context->battery_raw;
  est_context.accs_out = accs;
  est_context.rates_out = gyros;
  state_machine_init(&est_fsm, &est_context);
  return &est_fsm;
}

void est_get_attitude(float* angles) {
  angles[0] = est_context.attitude.theta;
  angles[1] = est_context.attitude.phi;
  angles[2] = est_context.attitude.psi;
}

int32_t est_state_idle(void* /*context*/) {
  return kEstStateIdle;
}

void est_request_flat_trim() {
  // Only raises a flag: apply_trims acts on it in a later run step and clears it. Requests made
  // before that merge into one.
  std::atomic_ref(est_module_state.flat_trim_request).store(1, std::memory_order_relaxed);
}

// Takes three floats as bit patterns and returns the third word unchanged on every path, so the
// result does not tell whether the trims were accepted.
uint32_t est_set_manual_trim(uint32_t pitch, uint32_t roll, uint32_t third) {
  if (config_record.manual_trim == 0) {
    return third;
  }
  const uint32_t words[3] = {pitch, roll, third};
  float values[3];
  // All three are checked before the first store, so one bad value, even the third, leaves the old
  // trims whole.
  for (int k = 0; k < 3; ++k) {
    values[k] = std::bit_cast<float>(words[k]);
    // A NaN would pass every later limit and settle in the estimators.
    if (!std::isfinite(values[k])) {
      return third;
    }
  }
  for (int k = 0; k < 3; ++k) {
    const float limited = std::fmax(-kManualTrimLimit, std::fmin(kManualTrimLimit, values[k]));
    std::atomic_ref(est_module_state.manual_trims[k])
        .store(std::bit_cast<uint32_t>(limited), std::memory_order_relaxed);
  }
  return third;
}

// Writes the trims in force back as degrees, so that manual trimming starts from them instead of
// jumping to an older setting.
void est_manual_trims_follow(const float* trims) {
  const float degrees[3] = {est_trim_pitch_degrees(trims), est_trim_roll_degrees(trims), 0.0f};
  for (int k = 0; k < 3; ++k) {
    std::atomic_ref(est_module_state.manual_trims[k])
        .store(std::bit_cast<uint32_t>(degrees[k]), std::memory_order_relaxed);
  }
}

void est_manual_trims(float* out) {
  for (int k = 0; k < 3; ++k) {
    out[k] = std::bit_cast<float>(
        std::atomic_ref(est_module_state.manual_trims[k]).load(std::memory_order_relaxed));
  }
}

// A trim in mg is taken as a small tilt: kRadPerMg turns it into radians directly, without an
// arcsine.
float est_trim_pitch_degrees(const float* trims) {
  return kRadToDeg * trims[0] * kRadPerMg;
}

// The sign is the opposite of pitch's and has to stay paired with the minus in apply_trims, or a
// roll trim would flip on its way there and back.
float est_trim_roll_degrees(const float* trims) {
  return -kRadToDeg * trims[1] * kRadPerMg;
}

int32_t est_load_acc_calibration(acc_calibration_t* accs) {
  for (int k = 0; k < 3; ++k) {
    accs->offset[k] = config_record.accs_offset[k];
  }
  for (int k = 0; k < 9; ++k) {
    accs->gains[k] = config_record.accs_gains[k];
  }
  return 0;
}

namespace {

// Raw words to mg: gains × raw + offset.
void convert_accs(float* out, const uint16_t* words, acc_calibration_t* accs) {
  // All three words are stored first, because each output axis mixes all of them through the
  // matrix. With a first row of (2, 0, 0), a raw x of 300 and an offset of -100, x becomes 500 mg.
  for (int k = 0; k < 3; ++k) {
    accs->raw[k] = static_cast<float>(words[k]);
  }
  float product[3];
  mat3_mul_vec3(product, accs->gains, accs->raw);
  vec3_add(out, product, accs->offset);
}

// Raw words to rad/s with the calibrated offsets.
float convert_gyro(int k, const uint16_t* words, gyro_calibration_t* gyros) {
  gyros->raw[k] = static_cast<float>(words[k]);
  // The offset is in counts and so comes off before the gain: raw 1010, offset 1000 and gain 0.001
  // give 0.01 rad/s.
  return (gyros->raw[k] - gyros->offsets[k]) * gyros->gains[k];
}

// The axes share the coefficients, but each needs its own history; passing the same one twice in a
// step would mix two signals.
float sensor_filter_step(sensor_filter_history_t* history, float x) {
  return iir_filter_step(kEstSensorFilterOrder, kSensorFilterB, kSensorFilterA, x,
                         history->input_history, history->output_history);
}

}  // namespace

int32_t est_init_acc_filters(float* accs_out, const uint16_t* words, acc_calibration_t* accs,
                             float temperature, float* trims_out) {
  float c[3];
  convert_accs(c, words, accs);
  for (int k = 0; k < 3; ++k) {
    accs_out[k] = c[k];
    // Both histories are filled with the first converted value, so the filter starts from it
    // instead of climbing from zero.
    iir_filter_init(kEstSensorFilterOrder, accs->axis[k].input_history, c[k],
                    accs->axis[k].output_history, c[k]);
  }
  // Loads the stored trims into the context, replacing what was there.
  kelvane_get_accs_infos(trims_out);
  const float t = kTemperatureRestGain * temperature - kTemperatureOffset;
  iir_filter_init(kEstTemperatureFilterOrder, accs->temperature_input_history, t,
                  accs->temperature_output_history, t);
  return 0;
}

int32_t est_filter_accs(float* accs_out, const uint16_t* words, acc_calibration_t* accs,
                        float temperature) {
  const float t = iir_filter_step(kEstTemperatureFilterOrder, kTemperatureFilterB,
                                  kTemperatureFilterA, temperature, accs->temperature_input_history,
                                  accs->temperature_output_history);
  navdata_set_temperature(t - kTemperatureOffset);
  float c[3];
  convert_accs(c, words, accs);
  for (int k = 0; k < 3; ++k) {
    accs_out[k] = sensor_filter_step(&accs->axis[k], c[k]);
  }
  navdata_set_phys_accs(accs_out[0], accs_out[1], accs_out[2]);
  return 0;
}

int32_t est_init_gyro_filters(float* rates, float* rates_out, const uint16_t* words,
                              gyro_calibration_t* gyros) {
  for (int k = 0; k < 3; ++k) {
    const float x = convert_gyro(k, words, gyros);
    rates[k] = x;
    // rates_out is filled as well, because the first run step sums it before est_publish_gyros has
    // written it.
    rates_out[k] = x;
    iir_filter_init(kEstSensorFilterOrder, gyros->axis[k].input_history, x,
                    gyros->axis[k].output_history, x);
  }
  return 0;
}

int32_t est_filter_gyros(float* rates, const uint16_t* words, gyro_calibration_t* gyros) {
  for (int k = 0; k < 3; ++k) {
    rates[k] = sensor_filter_step(&gyros->axis[k], convert_gyro(k, words, gyros));
  }
  return 0;
}

// Corrects the z gyro offset while the aircraft is not flying, from a sliding window of samples.
// Running sums of the values and their squares spare a pass over the ring on each step.
int32_t est_estimate_gyro_drift(gyro_calibration_t* gyros, const uint16_t* words) {
  est_module_state_t& m = est_module_state;
  // The sums follow the ring one step late.
  m.drift_sum = m.drift_sum - m.drift_leaving + m.drift_entering;
  m.drift_sum_squares =
      m.drift_sum_squares - m.drift_leaving * m.drift_leaving + m.drift_entering * m.drift_entering;
  // The oldest sample has to be read before its slot is overwritten; it leaves the sums on the
  // next call.
  m.drift_leaving = m.drift_ring[m.drift_index];
  const float v = static_cast<float>(words[2]) - gyros->offsets[2];
  m.drift_ring[m.drift_index] = v;
  m.drift_entering = v;
  m.drift_index = (m.drift_index + 1) % kGyroDriftSamples;

  const float s = m.drift_sum;
  // N times the sum of squares less the squared sum is N² times the variance. For 1, 1, 3, 3 that
  // is 4 * 20 - 64 = 16, a variance of 1. The offset moves only when the window is this steady and
  // its sum is large enough to matter.
  const float spread = static_cast<float>(kGyroDriftSamples) * m.drift_sum_squares - s * s;
  if (spread <= kGyroDriftVarianceLimit && std::fabs(s) >= kGyroDriftMinSum) {
    gyros->offsets[2] += s * kGyroCalibrationMean;
    // The sums are rebuilt from the whole ring below, which already holds the new sample; a
    // pending entry would be counted twice on the next call.
    m.drift_leaving = 0.0f;
    m.drift_entering = 0.0f;
    float adjusted_sum = 0.0f;
    float adjusted_squares = 0.0f;
    for (float& entry : m.drift_ring) {
      entry -= adjusted_sum / static_cast<float>(kGyroDriftSamples);
      adjusted_sum += entry;
      adjusted_squares += entry * entry;
    }
    m.drift_sum = adjusted_sum;
    m.drift_sum_squares = adjusted_squares;
  }
  return -1;
}

// Keeps a total and a count, from which a reader can form the mean rate since start.
int32_t est_integrate_gyros(const float* published, float* sum, uint32_t* count) {
  vec3_add(sum, sum, published);
  *count += 1;
  kelvane_set_gyro_sum(sum, *count);
  return 0;
}

// The attitude filter's bias comes off x and y only. The z rate goes out as filtered, with 0
// reported as its offset; its drift is handled in offsets[2] by est_estimate_gyro_drift.
int32_t est_publish_gyros(float* published, const float* rates, const attitude_state_t* attitude) {
  const float* bias = attitude->block.bias;
  published[0] = rates[0] - bias[0];
  published[1] = rates[1] - bias[1];
  published[2] = rates[2];
  navdata_set_phys_gyros(published[0] * kRadToDeg, published[1] * kRadToDeg,
                         published[2] * kRadToDeg);
  navdata_set_gyro_offsets(bias[0] * kRadToDeg, bias[1] * kRadToDeg, 0.0f);
  return 0;
}

int32_t acq_scale_analog4(const uint16_t* counts, uint32_t* out) {
  // Only the low 16 bits of the version count, so 0x10005 compares as 5. A version equal to the
  // limit is refused too, and out is then left untouched.
  if ((static_cast<uint32_t>(config_record.pic_version) & kPicVersionMask) <=
      kAnalogMinPicVersion) {
    return -1;
  }
  for (int k = 0; k < 4; ++k) {
    // The fraction of a millivolt is cut off, not rounded. out keeps 32 bits, while the navdata
    // gets the low 16.
    out[k] = static_cast<uint32_t>(static_cast<float>(counts[k]) * kAnalogMvPerCount);
  }
  navdata_set_analog4(static_cast<uint16_t>(out[0]), static_cast<uint16_t>(out[1]),
                      static_cast<uint16_t>(out[2]), static_cast<uint16_t>(out[3]));
  return 0;
}
