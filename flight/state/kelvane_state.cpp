#include "flight/state/kelvane_state.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "flight/navdata/navdata.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Until the camera threads publish their results the flight core reads these:
// no tag, no valid speed.
constinit velocity_estimate_t g_idle_velocity_estimate{};
constinit color_tag_result_t g_idle_color_tags{};

// Reset from the AT, the control-port and the server threads while the
// Acquisition thread counts it up: an atomic word, so that a reset landing
// between the count's load and store is never undone.
constinit std::atomic<uint32_t> g_com_watchdog_ticks{kComWatchdogTicksAtLoad};

// The flash manager signals the condition under the mutex, and the
// Acquisition thread waits on the user trims' one before control starts, so
// both must be usable from load, before any thread runs.
constexpr flash_request_t calibration_request(sup_mutex_t* mutex) {
  return flash_request_t{.type = 0,
                         .status{0},
                         .mutex = {PTHREAD_MUTEX_INITIALIZER},
                         .cond = {PTHREAD_COND_INITIALIZER, mutex},
                         .payload{},
                         .done = nullptr};
}

// Saturating float-to-int conversion: NaN gives 0, out-of-range values the
// nearest end.
int32_t saturate_to_int(float value) {
  constexpr float kTwoTo31 = 2147483648.0f;
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= kTwoTo31) {
    return INT32_MAX;
  }
  if (value < -kTwoTo31) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

std::atomic_ref<uint32_t> state_word() {
  return std::atomic_ref<uint32_t>(kelvane_state_record.kelvane_state);
}

}  // namespace

constinit kelvane_state_record_t kelvane_state_record{
    .kelvane_state = 0,
    .vbat = 0,
    .accs = {},
    .gyros = {},
    .altitude = 0,
    .ultrasound_raw = 0,
    .altitude_ctrl = 0,
    .velocity = {},
    .velocity_aux = {},
    .ultrasound_word = 0,
    .ultrasound_flag = 0,
    .euler_angles = {},
    .tilt2 = 0.0f,
    .detection_record = &g_idle_color_tags,
    .vision_record = &g_idle_velocity_estimate,
    .pol = {},
    .user_trims = calibration_request(&kelvane_state_record.user_trims.mutex),
    .factory_trims = calibration_request(&kelvane_state_record.factory_trims.mutex),
    .gyro_sum_count = 0,
    .gyro_sum = {},
    .accs_infos = calibration_request(&kelvane_state_record.accs_infos.mutex),
    .factory_accs_infos = calibration_request(&kelvane_state_record.factory_accs_infos.mutex),
    .com_server = {},
    .acquisition_thread = nullptr,
    .navdata_thread = nullptr,
    .video_thread = nullptr,
    .log_thread = nullptr,
};

// The word is set and cleared by many threads with no lock. A plain
// read-modify-write would let two threads that change different bits at the
// same moment lose one of the changes; an atomic OR or AND cannot, and costs
// no more than the plain one. Relaxed order: the bits carry no other data.
uint32_t kelvane_state_set(uint32_t mask, int32_t on) {
  if (on != 0) {
    state_word().fetch_or(mask, std::memory_order_relaxed);
  } else {
    state_word().fetch_and(~mask, std::memory_order_relaxed);
  }
  return mask;
}

int32_t kelvane_state_test(uint32_t mask) {
  return (state_word().load(std::memory_order_relaxed) & mask) != 0 ? 1 : 0;
}

int32_t kelvane_get_vbat() {
  return kelvane_state_record.vbat;
}
int32_t kelvane_get_altitude() {
  return kelvane_state_record.altitude;
}
int32_t kelvane_get_ultrasound_raw() {
  return kelvane_state_record.ultrasound_raw;
}
int32_t kelvane_get_altitude_ctrl() {
  return kelvane_state_record.altitude_ctrl;
}
int32_t kelvane_get_ultrasound_flag() {
  return kelvane_state_record.ultrasound_flag;
}
float* kelvane_get_accs() {
  return kelvane_state_record.accs;
}
float* kelvane_get_velocity() {
  return kelvane_state_record.velocity;
}
float* kelvane_get_velocity_aux() {
  return kelvane_state_record.velocity_aux;
}
velocity_estimate_t* kelvane_get_vision_record() {
  return kelvane_state_record.vision_record;
}
color_tag_result_t* kelvane_get_detection_record() {
  return kelvane_state_record.detection_record;
}
int32_t kelvane_get_ultrasound_word() {
  return kelvane_state_record.ultrasound_word;
}
int32_t* kelvane_get_pol() {
  return kelvane_state_record.pol;
}

void kelvane_set_ultrasound(int32_t echo, int32_t altitude_offset, int32_t ctrl_offset) {
  kelvane_state_record_t& r = kelvane_state_record;
  r.altitude = echo - altitude_offset;
  r.ultrasound_raw = echo;
  r.altitude_ctrl = kelvane_state_test(STATE_US_DEAF) != 0 && echo == kUltrasoundDeafEcho
                        ? kUltrasoundDeafAltitude
                        : echo - ctrl_offset;
  navdata_set_altitude(r.altitude);
  navdata_set_ultrasound_raw(r.ultrasound_raw);
  navdata_set_ultrasound(r.altitude_ctrl);
}

void kelvane_set_velocity(kelvane_vec3_t velocity_aux, kelvane_vec3_t velocity) {
  kelvane_state_record_t& r = kelvane_state_record;
  r.velocity_aux[0] = velocity_aux.x;
  r.velocity_aux[1] = velocity_aux.y;
  r.velocity_aux[2] = velocity_aux.z;
  r.velocity[0] = velocity.x;
  r.velocity[1] = velocity.y;
  r.velocity[2] = velocity.z;
  navdata_set_velocity(velocity.x, velocity.y, velocity.z);
  navdata_set_vision_velocity(velocity_aux.x, velocity_aux.y, velocity_aux.z);
}

void kelvane_set_angles(const float* angles) {
  kelvane_state_record_t& r = kelvane_state_record;
  navdata_set_euler_angles(saturate_to_int(angles[0] * kMillidegreesPerRadian),
                           saturate_to_int(angles[1] * kMillidegreesPerRadian),
                           saturate_to_int(angles[2] * kMillidegreesPerRadian));
  r.tilt2 = angles[0] * angles[0] + angles[1] * angles[1];
  std::memcpy(r.euler_angles, angles, sizeof r.euler_angles);
}

void kelvane_set_ultrasound_word(int32_t value) {
  kelvane_state_record.ultrasound_word = value;
}

void kelvane_set_gyro_sum(const float* vector, uint32_t count) {
  std::memcpy(kelvane_state_record.gyro_sum, vector, sizeof kelvane_state_record.gyro_sum);
  kelvane_state_record.gyro_sum_count = count;
}

void kelvane_set_pol(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  int32_t* pol = kelvane_state_record.pol;
  pol[0] = a;
  pol[1] = b;
  pol[2] = c;
  pol[3] = d;
  pol[4] = e;
}

int32_t kelvane_visp_hook(int32_t value) {
  return value;
}
int32_t kelvane_viso_hook(int32_t value) {
  return value;
}
int kelvane_nop_print(const char* /*format*/, ...) {
  return 0;
}

void kelvane_reset_com_watchdog() {
  g_com_watchdog_ticks.store(0, std::memory_order_relaxed);
}

uint32_t kelvane_com_watchdog_tick() {
  return g_com_watchdog_ticks.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool kelvane_calibration_loaded(const flash_request_t* request) {
  return request->status.load(std::memory_order_acquire) == kFlashLoaded;
}

// Loaded or saved: the file holds the record.
bool kelvane_calibration_stored(const flash_request_t* request) {
  constexpr int32_t kStoredBit = 0x4;
  return (request->status.load(std::memory_order_acquire) & kStoredBit) != 0;
}

int kelvane_trims_gaz_slot() {
  return config_get_flight_without_shell() != 0 ? kTrimsGazWithoutShell : kTrimsGazWithShell;
}

float kelvane_trims_checked_gaz(flash_request_t* request) {
  float& gaz = request->payload.trims[kelvane_trims_gaz_slot()];
  // Written so that a NaN read from a damaged file is replaced too.
  if (!(gaz >= kGazFeedForwardMin && gaz <= kGazFeedForwardMax)) {
    gaz = kGazFeedForwardDefault;
  }
  return gaz;
}

void kelvane_get_factory_trims(float* out_trims, float* out_gaz) {
  flash_request_t& factory = kelvane_state_record.factory_trims;
  *out_gaz = kelvane_trims_checked_gaz(&factory);
  std::memcpy(out_trims, factory.payload.trims, kTrimsAngles * sizeof(float));
}

namespace {

void store_trims(flash_request_t* request, const float* trims, float gaz) {
  std::memcpy(request->payload.trims, trims, kTrimsAngles * sizeof(float));
  request->payload.trims[kelvane_trims_gaz_slot()] = gaz;
}

void store_accs(flash_request_t* request, const float* angles) {
  std::memcpy(request->payload.accs, angles, kAccsWords * sizeof(float));
}

// The factory record when it is not loaded holds nothing worth reading.
const float* factory_accs_or_zero() {
  flash_request_t& factory = kelvane_state_record.factory_accs_infos;
  if (!kelvane_calibration_loaded(&factory)) {
    std::memset(factory.payload.accs, 0, sizeof factory.payload.accs);
  }
  return factory.payload.accs;
}

}  // namespace

void kelvane_set_trims(const float* trims, float gaz) {
  kelvane_state_record_t& r = kelvane_state_record;
  store_trims(&r.user_trims, trims, gaz);
  flashmgr_request_save_trims(&r.user_trims);
  // The first trims ever learnt become the factory ones as well.
  if (!kelvane_calibration_stored(&r.factory_trims)) {
    kelvane_set_factory_trims(trims, gaz);
  }
}

void kelvane_set_factory_trims(const float* trims, float gaz) {
  store_trims(&kelvane_state_record.factory_trims, trims, gaz);
  flashmgr_request_save_fact_trims(&kelvane_state_record.factory_trims);
}

void kelvane_set_factory_accs_infos(const float* angles) {
  store_accs(&kelvane_state_record.factory_accs_infos, angles);
  flashmgr_request_save_fact_accs(&kelvane_state_record.factory_accs_infos);
}

void kelvane_get_accs_infos(float* out) {
  const flash_request_t& user = kelvane_state_record.accs_infos;
  const float* source =
      kelvane_calibration_loaded(&user) ? user.payload.accs : factory_accs_or_zero();
  std::memcpy(out, source, kAccsWords * sizeof(float));
}

void kelvane_get_factory_accs_infos(float* out) {
  std::memcpy(out, factory_accs_or_zero(), kAccsWords * sizeof(float));
}

int config_set_num_version_soft(const char* text) {
  if (text == nullptr) {
    return -1;
  }
  // The field is a 64-byte text: at most 63 characters and its terminator,
  // whatever the length of the source.
  char* field = config_get_num_version_soft();
  const size_t length = strnlen(text, kConfigStringSize - 1);
  std::memcpy(field, text, length);
  field[length] = '\0';
  return 0;
}
