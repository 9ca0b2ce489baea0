// Battery monitoring: the "vbat" thread samples the power chip's ADC once a
// second and publishes a raw count for the acquisition loop; the estimation's
// battery filter turns it into millivolts and hands them to vbat_update every
// cycle, which keeps the level shown to the pilot, warns once when it is low
// and raises the battery emergency at 0 %.
//
// vbat_thread and vbat_update (with vbat_update_with, its rule over a level
// state of the caller's) sit in files of their own: other programs link
// their own versions. The raw count, the sampling rule and the level formula
// stay.
#pragma once

#include <cstdint>

// The count at load: a full pack (12600 mV at 31.025 mV per count).
inline constexpr uint16_t kVbatRawAtLoad = 406;
// The ADC is 10 bits wide; a failed transfer reads outside this range.
inline constexpr int32_t kVbatRawMax = 1023;
// A reading at or below this (about 8 V) is taken for a glitch: the published
// count holds still until the fifth reading after it.
inline constexpr int32_t kVbatLowReading = 257;
inline constexpr uint32_t kVbatHoldReadings = 4;  // counter value that ends the hold
inline constexpr int32_t kVbatAdcChannel = 0;
inline constexpr uint32_t kVbatStartDelayMs = 5000;
inline constexpr uint32_t kVbatPeriodMs = 1000;

// Levels, in mV and %: the filtered voltage is clamped to 9000..12600 and the
// level runs from 0 % at 9800 mV to 98 % just below 12600 mV.
inline constexpr uint32_t kVbatMinMv = 9000;
inline constexpr uint32_t kVbatMaxMv = 12600;
inline constexpr uint32_t kVbatFullLevel = 100;
inline constexpr uint32_t kVbatLevelSlope = 18;       // level = (18 mV - 176400) / 512
inline constexpr uint32_t kVbatLevelOffset = 176400;  // 18 x 9800 mV
inline constexpr uint32_t kVbatLevelDivisor = 512;
// The warning comes earlier with the hull on (more weight to land).
inline constexpr uint32_t kVbatWarnLevelWithShell = 14;
inline constexpr uint32_t kVbatWarnLevelWithoutShell = 10;
inline constexpr int32_t kVbatEmergencyLine = 420;

// The thread's count, read by the acquisition loop without a lock.
uint16_t vbat_get_raw();
// Publishes a reading, saturated to the ADC's 10-bit range.
void vbat_publish_raw(int32_t reading);

// The thread's own state: the low-reading flag and the hold counter.
struct vbat_sampler_t {
  int32_t low;
  uint32_t hold;
};
// One reading through the low-reading hold: what the thread does with each
// sample. Prints "\nvbat_q7 = %d  is too low\n" for a low one.
void vbat_sample(vbat_sampler_t* sampler, int32_t reading);
// Reads the ADC (opened and set to channel 0) and samples it; the reading.
int32_t vbat_thread_step(vbat_sampler_t* sampler);
// The thread table's body of "vbat".
void vbat_thread(void* arg);

// What the battery rule calls that the program links in: the application's
// error hook. Until a program installs its own, it does nothing.
struct battery_links_t {
  void (*error_hook)(int32_t value);
};
// NULL brings the default back. Called before the threads start.
void battery_set_links(const battery_links_t* links);
const battery_links_t* battery_links();

// The level state of the rule: has-flown flag, raw, reported (shown in the
// navdata) and ceiling levels, in %.
struct vbat_levels_t {
  uint32_t has_flown;
  uint32_t raw;
  uint32_t reported;
  uint32_t ceiling;
};
// Once per cycle from the estimation: the measured and the filtered
// voltage, mV.
void vbat_update(uint32_t mv, uint32_t filtered_mv);
// The same rule over a level state of the caller's.
void vbat_update_with(vbat_levels_t* levels, uint32_t mv, uint32_t filtered_mv);
// The level of a filtered voltage below the full mark, before the ceiling.
uint32_t vbat_level_of(uint32_t filtered_mv);
