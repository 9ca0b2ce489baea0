// The aircraft state word and the process-wide state record: the hand-over
// area between the sensor side (acquisition and estimation, which write) and
// the control, vision, navdata and start-up code (which read), with the four
// calibration records kept in flash.
#pragma once

#include <cstdint>

#include "flight/state/vision_results.h"
#include "platform/com/vp_com_server.h"
#include "platform/flash/flashmgr.h"
#include "platform/os/sup_thread.h"

// Bits of `kelvane_state`. 0x2, 0x8 and 0x10000000 are never set; 0x200,
// 0x4000, 0x40000 and 0x100000 are not used.
inline constexpr uint32_t STATE_FLYING = 0x1;
inline constexpr uint32_t STATE_CAMERA_VELOCITY = 0x4;
inline constexpr uint32_t STATE_ALTITUDE_OK = 0x10;
inline constexpr uint32_t STATE_START = 0x20;
inline constexpr uint32_t STATE_CONFIG_BUSY = 0x40;
inline constexpr uint32_t STATE_UPDATE_VALID = 0x80;
inline constexpr uint32_t STATE_UPDATE_STARTED = 0x100;
inline constexpr uint32_t STATE_NAVDATA_DEMO = 0x400;
inline constexpr uint32_t STATE_NAVDATA_BOOTSTRAP = 0x800;
inline constexpr uint32_t STATE_MOTORS_PROBLEM = 0x1000;
inline constexpr uint32_t STATE_COM_LOST = 0x2000;
inline constexpr uint32_t STATE_VBAT_LOW = 0x8000;
inline constexpr uint32_t STATE_USER_EMERGENCY = 0x10000;
inline constexpr uint32_t STATE_EMERGENCY_HELD = 0x20000;
inline constexpr uint32_t STATE_ANGLES_OUT = 0x80000;
inline constexpr uint32_t STATE_US_DEAF = 0x200000;
inline constexpr uint32_t STATE_CUTOUT = 0x400000;
inline constexpr uint32_t STATE_SENSOR_READY = 0x800000;
inline constexpr uint32_t STATE_ATCODEC_ON = 0x1000000;
inline constexpr uint32_t STATE_NAVDATA_ON = 0x2000000;
inline constexpr uint32_t STATE_VIDEO_ON = 0x4000000;
inline constexpr uint32_t STATE_ACQ_ON = 0x8000000;
inline constexpr uint32_t STATE_ADC_TIMEOUT = 0x20000000;
inline constexpr uint32_t STATE_COM_WATCHDOG = 0x40000000;
inline constexpr uint32_t STATE_EMERGENCY = 0x80000000;

// Payload words of the trims records (five floats, as in the flash file).
inline constexpr int kTrimsAngles = 3;
inline constexpr int kTrimsGazWithShell = 3;
inline constexpr int kTrimsGazWithoutShell = 4;
// A gaz feed-forward outside this band (PWM units) is not believed.
inline constexpr float kGazFeedForwardMin = 130.0f;
inline constexpr float kGazFeedForwardMax = 175.0f;
inline constexpr float kGazFeedForwardDefault = 155.0f;
// Flat-trim angles x and y are limited to this magnitude.
inline constexpr float kAccsInfosLimit = 174.5329f;

// Ultrasound: an echo of exactly this value while deaf means "no ground".
inline constexpr int32_t kUltrasoundDeafEcho = 51;
inline constexpr int32_t kUltrasoundDeafAltitude = 3000;  // mm
// Radians to millidegrees.
inline constexpr float kMillidegreesPerRadian = 57295.78f;

// The command watchdog tick counts acquisition cycles since the last command;
// it starts above the short watchdog's limit so that the first cycle sets the
// watchdog bit.
inline constexpr uint32_t kComWatchdogTicksAtLoad = 50;

struct kelvane_state_record_t {
  uint32_t kelvane_state;
  int32_t vbat;            // mV
  float accs[3];           // mg, filtered and calibrated
  float gyros[3];          // rad/s, published rates
  int32_t altitude;        // echo minus the altitude offset
  int32_t ultrasound_raw;  // raw echo
  int32_t altitude_ctrl;   // altitude handed to control
  float velocity[3];       // mm/s: levelled x, y and the vertical speed (positive down)
  float velocity_aux[3];   // mm/s: body-frame x, y, z
  int32_t ultrasound_word;
  int32_t ultrasound_flag;  // bit 15 of the last frame's ultrasound word
  float euler_angles[3];    // theta, phi, psi in rad
  float tilt2;              // theta² + phi², rad²
  color_tag_result_t* detection_record;
  velocity_estimate_t* vision_record;
  int32_t pol[5];
  flash_request_t user_trims;
  flash_request_t factory_trims;
  uint32_t gyro_sum_count;
  float gyro_sum[3];
  flash_request_t accs_infos;
  flash_request_t factory_accs_infos;
  vp_com_server_t com_server;
  sup_thread_t* acquisition_thread;
  sup_thread_t* navdata_thread;
  sup_thread_t* video_thread;
  sup_thread_t* log_thread;
};

// Zero at load but for the calibration requests' conditions, bound to their
// mutexes, and the vision pointers, which point at idle results until the
// camera threads publish their own.
extern kelvane_state_record_t kelvane_state_record;

// The state word. Every thread calls these without a lock.
uint32_t kelvane_state_set(uint32_t mask, int32_t on);  // returns the mask
int32_t kelvane_state_test(uint32_t mask);              // 1 when any bit of the mask is set

int32_t kelvane_get_vbat();
int32_t kelvane_get_altitude();
int32_t kelvane_get_ultrasound_raw();
int32_t kelvane_get_altitude_ctrl();
int32_t kelvane_get_ultrasound_flag();
float* kelvane_get_accs();
float* kelvane_get_velocity();
float* kelvane_get_velocity_aux();
velocity_estimate_t* kelvane_get_vision_record();
color_tag_result_t* kelvane_get_detection_record();
int32_t kelvane_get_ultrasound_word();
int32_t* kelvane_get_pol();

struct kelvane_vec3_t {
  float x;
  float y;
  float z;
};

// Stores the echo, the altitudes derived from it, and stages them.
void kelvane_set_ultrasound(int32_t echo, int32_t altitude_offset, int32_t ctrl_offset);
void kelvane_set_velocity(kelvane_vec3_t velocity_aux, kelvane_vec3_t velocity);
// theta, phi, psi in rad.
void kelvane_set_angles(const float* angles);
void kelvane_set_ultrasound_word(int32_t value);
void kelvane_set_gyro_sum(const float* vector, uint32_t count);
void kelvane_set_pol(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
int32_t kelvane_visp_hook(int32_t value);
int32_t kelvane_viso_hook(int32_t value);
int kelvane_nop_print(const char* format, ...);

// The command watchdog: reset on every command received, counted by the
// Acquisition thread once per cycle (the result is the new count).
void kelvane_reset_com_watchdog();
uint32_t kelvane_com_watchdog_tick();

// Calibration records. Trims are three angles and one gaz feed-forward (the
// slot of the current hull mode, CONTROL:flight_without_shell); flat-trim
// data is three values.
void kelvane_get_trims(float* out_trims, float* out_gaz);
void kelvane_get_factory_trims(float* out_trims, float* out_gaz);
void kelvane_set_trims(const float* trims, float gaz);
void kelvane_set_factory_trims(const float* trims, float gaz);
// Limits x and y of the caller's angles before storing them.
void kelvane_set_accs_infos(float* angles);
void kelvane_set_factory_accs_infos(const float* angles);
void kelvane_get_accs_infos(float* out);
void kelvane_get_factory_accs_infos(float* out);
// Mode 1 writes the kept trim set back as user trims; any other mode keeps
// the current trims.
void kelvane_swap_trims(int32_t mode);

// Helpers shared by the calibration operations.
bool kelvane_calibration_loaded(const flash_request_t* request);
bool kelvane_calibration_stored(const flash_request_t* request);
int kelvane_trims_gaz_slot();  // payload word of the current hull mode
// The record's slot for the current mode, first set to the default when it
// lies outside the believable band.
float kelvane_trims_checked_gaz(flash_request_t* request);

// GENERAL:num_version_soft := text (at most 63 bytes, always terminated);
// -1 for NULL, else 0.
int config_set_num_version_soft(const char* text);
