// The estimation state machine: each accepted sensor frame becomes battery
// voltage, calibrated and filtered accelerations and gyro rates, gyro offsets
// (found once at start, the z one corrected while landed) and accelerometer
// trims; its run state then drives the attitude, the ultrasound altitude and
// the horizontal velocity. Runs on the Acquisition thread only, one step
// every 5 ms.
//
// Functions that another program links in its own version sit in files of
// their own: est_state_calibrate, est_state_run, est_init_battery,
// est_filter_battery, est_calibrate_gyro_offsets.
#pragma once

#include <cstdint>

#include "flight/acquisition/acquisition.h"
#include "flight/estimation/est_context.h"
#include "platform/os/state_machine.h"

// States of est_fsm (the run state, kEstStateRun, comes with the acquisition).
inline constexpr int32_t kEstStateIdle = 0;
inline constexpr int32_t kEstStateCalibrate = 1;

inline constexpr float kEstStepSeconds = 0.005f;
inline constexpr float kRadToDeg = 57.29578f;
inline constexpr float kDegToRad = 0.01745329f;
inline constexpr float kGPerMg = 0.001f;
// Small-angle trims: one mg of accelerometer offset is 0.001 rad.
inline constexpr float kRadPerMg = 0.001f;
inline constexpr float kMgPerRad = 1000.0f;
// Battery: mV per raw count of the power chip's ADC.
inline constexpr float kBatteryMvPerCount = 31.025f;
// Below this filtered voltage (mV) the power chip's codec register 0 is
// rewritten every frame.
inline constexpr uint32_t kBatteryCodecMaxMv = 8999;
inline constexpr int32_t kBatteryCodecRegister = 0;
inline constexpr int32_t kBatteryCodecValue = 2;
// Navdata temperature: the filtered word less this offset.
inline constexpr float kTemperatureOffset = 30.0f;
// Gyro calibration: samples averaged before the offsets are accepted.
inline constexpr int32_t kGyroCalibrationSamples = 128;
inline constexpr float kGyroCalibrationMean = 0.0078125f;  // 1/128
// Drift correction of the z offset: the ring's variance must stay within
// 9.921875 counts² (128·Q − S² ≤ 162560) and its mean reach one count.
inline constexpr int32_t kGyroDriftSamples = 128;
inline constexpr float kGyroDriftVarianceLimit = 162560.0f;
inline constexpr float kGyroDriftMinSum = 128.0f;
// Analog inputs: mV per 12-bit count, and the sensor firmware that has them.
inline constexpr float kAnalogMvPerCount = 8.056640625f;
inline constexpr uint32_t kAnalogMinPicVersion = 4;
// AT*MTRIM values (degrees) beyond this magnitude are limited to it.
inline constexpr float kManualTrimLimit = 1000.0f;

// The sixth-order filter of accelerations and rates: unit gain at rest,
// flat to about 30 Hz at 200 samples/s, half near 40 Hz, a notch near 50 Hz.
inline constexpr float kSensorFilterB[kEstSensorFilterOrder + 1] = {
    0.365074575f, 0.548069298f, 0.910397828f, 0.910397828f, 0.548069298f, 0.365074575f, 0.0f};
inline constexpr float kSensorFilterA[kEstSensorFilterOrder + 1] = {
    1.0f, 0.846715331f, 0.845435917f, 0.490947783f, 0.33277604f, 0.131208241f, 0.0f};
inline constexpr float kBatteryFilterB[kEstBatteryFilterOrder + 1] = {0.000785f, 0.000785f};
inline constexpr float kBatteryFilterA[kEstBatteryFilterOrder + 1] = {1.0f, -0.99843f};
// Its gain at rest is 0.5, not 1.
inline constexpr float kTemperatureFilterB[kEstTemperatureFilterOrder + 1] = {0.0f, 0.0015683315f};
inline constexpr float kTemperatureFilterA[kEstTemperatureFilterOrder + 1] = {1.0f, -0.996863365f};
inline constexpr float kTemperatureRestGain = 0.5f;

// The observers' filters of the vertical speed and the outdoor velocity:
// a PI filter and an integrator, order 1.
inline constexpr float kObserverPiB[2] = {4.4044f, -4.4f};
inline constexpr float kObserverPiA[2] = {1.0f, -1.0f};
inline constexpr float kObserverIntegratorB[2] = {0.005f, 0.0f};
inline constexpr float kObserverIntegratorA[2] = {1.0f, -1.0f};

// Module state beside the context. Flat-trim flag and manual trims are plain
// words written by the AT commands thread and read by the next run step.
struct est_module_state_t {
  int32_t flat_trim_request;
  uint32_t manual_trims[3];  // float bit patterns, degrees: pitch, roll, third
  int32_t was_flying;
  float calibration_ring[kGyroCalibrationSamples][3];  // raw counts
  int32_t calibration_index;
  float drift_ring[kGyroDriftSamples];
  int32_t drift_index;
  float drift_sum;
  float drift_sum_squares;
  float drift_entering;
  float drift_leaving;
};
extern est_module_state_t est_module_state;

// What estimation reads from modules that the program links in. Every entry
// may be NULL: the battery is then not reported, the AT*REF bit 2 reads 0,
// the velocity mode 2 (its value at load), the control machine is unknown
// (never grounded), the altitude-reference flag 0, and no attitude hook runs.
struct est_links_t {
  void (*vbat_update)(uint32_t mv, uint32_t filtered_mv);
  int32_t (*ui_bit2)();
  int32_t (*ui_velocity_mode)();
  const state_machine_t* (*control_machine)();
  int32_t (*altitude_reference_flag)();
  void (*attitude_hook)(float pitch);
};
// NULL brings the defaults back. Called before the Acquisition thread starts.
void est_set_links(const est_links_t* links);
const est_links_t* est_links();

// Control states that count as on the ground for the velocity observer.
inline constexpr int32_t kEstCtrlTakeOff = 6;
inline constexpr int32_t kEstCtrlLanding = 8;
inline constexpr int32_t kEstCtrlEmergency = 0;
inline constexpr int32_t kEstCtrlLanded = 2;
// The links' reports with their defaults.
void est_report_battery(uint32_t mv, uint32_t filtered_mv);
int32_t est_ui_bit2();
int32_t est_ui_velocity_mode();
// The control machine's forced state is take-off or landing, or its state
// is emergency or landed.
int32_t est_control_grounded();
int32_t est_altitude_reference_flag();

// Constants that differ between the programs that link estimation.
struct est_tuning_t {
  int32_t deaf_low_echoes;   // consecutive echoes at or below 51 mm that deafen
  int32_t deaf_high_echoes;  // consecutive echoes above 51 mm that restore hearing
  int32_t deaf_jump_storm;   // 1: a storm of jumps also holds the deaf bits
  float drag_with_shell[2];  // x, y drag of the velocity observer, 1/s
  float drag_without_shell[2];
  int32_t vz_follows_ultrasound_freq;  // 1: the climb-rate filter follows the echo rate
};
inline constexpr est_tuning_t kEstTuning{8, 2, 1, {0.6f, 0.8f}, {0.6f, 0.8f}, 1};
// NULL brings kEstTuning back. Called before the Acquisition thread starts.
void est_set_tuning(const est_tuning_t* tuning);
const est_tuning_t* est_tuning();

// The machine, in its calibrate state at load.
extern state_machine_t est_fsm;

// The acquisition's entry points: binds est_fsm to est_context, with the
// context's frame and battery count and the state record's acceleration and
// rate outputs, and returns the machine; and the estimated theta, phi, psi.
state_machine_t* est_fsm_bind(acq_context_t* context, float* accs, float* gyros);
void est_get_attitude(float* angles);

int32_t est_state_idle(void* context);
int32_t est_state_calibrate(void* context);  // 1 until the gyro offsets are accepted, then 2
int32_t est_state_run(void* context);        // always 2

// AT*FTRIM: the next run step takes the present accelerations as trims.
void est_request_flat_trim();
// AT*MTRIM: three float bit patterns (degrees), kept only while
// CONTROL:manual_trim is set. A command with a value that is not finite is
// dropped whole; larger values are limited to kManualTrimLimit. Returns the
// third word.
uint32_t est_set_manual_trim(uint32_t pitch, uint32_t roll, uint32_t third);
// The manual trims (degrees) := the angles of the accelerometer trims (mg).
void est_manual_trims_follow(const float* trims);
// The manual trims (degrees): pitch, roll, third.
void est_manual_trims(float* out);
// The accelerometer trims' angles (degrees) for the navdata and the manual
// trims: pitch from x, roll from y.
float est_trim_pitch_degrees(const float* trims);
float est_trim_roll_degrees(const float* trims);

int32_t est_init_battery(uint16_t raw, battery_filter_t* battery);
int32_t est_filter_battery(uint16_t raw, battery_filter_t* battery);

int32_t est_load_acc_calibration(acc_calibration_t* accs);
int32_t est_init_acc_filters(float* accs_out, const uint16_t* words, acc_calibration_t* accs,
                             float temperature, float* trims_out);
int32_t est_filter_accs(float* accs_out, const uint16_t* words, acc_calibration_t* accs,
                        float temperature);
int32_t est_init_gyro_filters(float* rates, float* rates_out, const uint16_t* words,
                              gyro_calibration_t* gyros);
int32_t est_filter_gyros(float* rates, const uint16_t* words, gyro_calibration_t* gyros);
// 0 when the offsets are accepted, -1 otherwise.
int32_t est_calibrate_gyro_offsets(gyro_calibration_t* gyros, const uint16_t* words);
// Corrects the z offset; always -1.
int32_t est_estimate_gyro_drift(gyro_calibration_t* gyros, const uint16_t* words);
int32_t est_integrate_gyros(const float* published, float* sum, uint32_t* count);
int32_t est_publish_gyros(float* published, const float* rates, const attitude_state_t* attitude);
// -1 (nothing written) when the sensor firmware has no analog inputs.
int32_t acq_scale_analog4(const uint16_t* counts, uint32_t* out);
