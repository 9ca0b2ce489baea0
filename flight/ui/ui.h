// The pilot's discrete inputs: the axes, buttons, start and emergency bits
// packed into the input word of AT*REF, and the four AT*MISC values. The AT
// command thread writes them, the flight states and control laws read them
// through one getter per field, the Acquisition thread's command watchdog
// resets the axes, and the control port locks them during file transfers.
//
// ui_decode_input sits in a file of its own (another program links its own
// version); it shares the record with the functions that stay through
// user_input, never through file-static state.
#pragma once

#include <atomic>
#include <cstdint>

// AT*REF input word. A two-bit field holds its value plus 1 (0, 1, 2 for -1,
// 0, +1; a field left at 0 reads as -1); a pair of single bits gives their
// difference. A neutral word has every two-bit field at 1: 0x11540000.
inline constexpr int kUiPitchShift = 28;
inline constexpr int kUiRollShift = 24;
inline constexpr int kUiInput22Shift = 22;
inline constexpr int kUiInput20Shift = 20;
inline constexpr int kUiInput18Shift = 18;
inline constexpr uint32_t kUiFieldMask = 0x3;
inline constexpr int kUiYawPlusBit = 5;
inline constexpr int kUiYawMinusBit = 4;
inline constexpr int kUiGazPlusBit = 3;
inline constexpr int kUiGazMinusBit = 1;
inline constexpr int kUiBit0 = 0;
inline constexpr int kUiBit2 = 2;
inline constexpr int kUiEmergencyBit = 8;
inline constexpr int kUiStartBit = 9;
inline constexpr uint32_t kUiNeutralWord = 0x11540000;

// The record: plain int fields that cross threads whole, with no lock.
struct user_input_t {
  std::atomic<int32_t> pitch;      // bits 28-29 minus 1
  std::atomic<int32_t> roll;       // bits 24-25 minus 1
  std::atomic<int32_t> yaw;        // bit 5 minus bit 4
  std::atomic<int32_t> vertical;   // bit 3 minus bit 1
  std::atomic<int32_t> input18;    // bits 18-19 minus 1
  std::atomic<int32_t> input20;    // bits 20-21 minus 1
  std::atomic<int32_t> input22;    // bits 22-23 minus 1
  std::atomic<int32_t> emergency;  // bit 8
  std::atomic<int32_t> start;      // bit 9
  std::atomic<int32_t> bit0;
  std::atomic<int32_t> bit2;
  // Never written: above 1 lets the estimators use the camera velocity.
  std::atomic<int32_t> velocity_mode;
  std::atomic<int32_t> misc_a;
  std::atomic<int32_t> misc_b;
  std::atomic<int32_t> misc_c;
  std::atomic<int32_t> misc_d;
};
extern user_input_t user_input;
// Whole-field access; the order between fields does not matter.
inline int32_t ui_load(const std::atomic<int32_t>& field) {
  return field.load(std::memory_order_relaxed);
}
inline void ui_store(std::atomic<int32_t>& field, int32_t value) {
  field.store(value, std::memory_order_relaxed);
}

// While non-zero an AT*REF word changes nothing but the emergency check and
// the input source, and the command watchdog leaves the axes alone.
extern std::atomic<int32_t> user_input_lock;

// Emergency 4 is raised from here.
inline constexpr char kUiEmergencySource[] = "ui";
inline constexpr int32_t kUiEmergencyLine = 89;

// Decodes an AT*REF input word (after the handler's sequence check).
void ui_decode_input(uint32_t word);
// Stores the four AT*MISC values; the first one sets or clears
// STATE_ALTITUDE_OK (non-zero) and STATE_CAMERA_VELOCITY (above 1 unsigned).
void ui_set_misc(int32_t a, int32_t b, int32_t c, int32_t d);
// Pitch, roll and yaw to 0; with force, a set start bit is cleared (a forced
// landing). Restages the navdata input option. Returns 0.
int32_t ui_reset_input(int32_t force);
void ui_set_lock(int32_t value);
int32_t ui_get_lock();

int32_t ui_get_tilt_a();  // pitch
int32_t ui_get_tilt_b();  // roll
int32_t ui_get_yaw_input();
int32_t ui_get_gaz_input();
int32_t ui_get_input_bits18();
int32_t ui_get_input_bits20();
int32_t ui_get_input_bits22();
int32_t ui_get_emergency();
int32_t ui_get_start();
int32_t ui_get_bit0();
int32_t ui_get_bit2();
int32_t ui_get_velocity_mode();
int32_t ui_get_misc_b();
int32_t ui_get_misc_c();
int32_t ui_get_misc_d();

// Restages the navdata user-input option from the record.
void ui_stage_navdata();
