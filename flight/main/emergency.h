// Emergencies: reasons raised once that force the aircraft down and keep it
// down until cleared, each one bit of a process-wide reason word, with the
// 44-byte incident records appended to "/data/emergency.bin" and reported at
// the next start.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kEmergencyBattery = 1;
inline constexpr uint32_t kEmergencyAngles = 2;
inline constexpr uint32_t kEmergencyUser = 4;
inline constexpr uint32_t kEmergencyLink = 8;
inline constexpr uint32_t kEmergencySensorSoftware = 512;
inline constexpr uint32_t kEmergencyMotors = 1024;

inline constexpr char kEmergencyUnknownText[] = "Unknown emergency signal";

// The tilt limit: (pi/2)^2 in rad^2, and the vertical acceleration limit in mg.
inline constexpr float kCheckAnglesTilt2Limit = 2.4674013f;
inline constexpr float kCheckAnglesAccZLimit = 500.0f;

// When a raise puts the control machine in its emergency state, relative to
// its own state bits.
enum class emergency_control_stop_t : uint8_t { none, after_bits, before_bits };

// What one reason does. A program's reasons are a table of these; a reason
// that no row names gets the unknown text and only the common effects.
struct emergency_reason_t {
  uint32_t reason;  // one bit
  const char* text;
  uint32_t raise_sets;    // state bits a raise sets
  uint32_t raise_clears;  // state bits a raise clears
  emergency_control_stop_t control_stop;
  uint32_t clear_sets;    // state bits a clear sets while the reason is raised
  uint32_t clear_clears;  // state bits a clear clears while the reason is raised
  bool kept;              // a clear never lowers it in a run
};

// The flight program's reasons.
extern const emergency_reason_t kEmergencyReasons[];
extern const size_t kEmergencyReasonCount;

// The modules an emergency acts on that the program links in: the control
// state machine and the motor re-arm. Until a program installs its own, the
// raise stops no control machine, records control state 0 and re-arms
// nothing.
struct emergency_links_t {
  void (*control_set_state)(int32_t state);  // state := s, forcing ended
  int32_t (*control_state)();                // the current state
  int32_t (*motors_rearm)();
};
// NULL brings the defaults back. Called before the threads start.
void emergency_set_links(const emergency_links_t* links);
const emergency_links_t* emergency_links();

// Raises a reason (source and line name the caller in the printed line).
// When any of its bits is already raised nothing happens and the result is
// 0; otherwise it is raised, printed and recorded, and the result is 1.
int32_t emergency_raise(uint32_t reason, const char* source, int32_t line);
// The same over a program's own table of reasons.
int32_t emergency_raise_with(const emergency_reason_t* reasons, size_t count, uint32_t reason,
                             const char* source, int32_t line);
// Lowers the reasons of the mask; once none is left the emergency bits go
// and the motors are re-armed.
void emergency_clear(uint32_t mask);
void emergency_clear_with(const emergency_reason_t* reasons, size_t count, uint32_t mask);
uint32_t emergency_get_flags();
// 1 when every bit of the mask is raised, else 0.
int32_t emergency_test(uint32_t mask);
// The text of a reason of the flight program's table.
const char* emergency_reason_text(uint32_t reason);

// Appends the incident record of a raise to "/data/emergency.bin"; 0 or -1.
int32_t emergency_write_record(uint32_t reason);

// Start-up reports of earlier runs' records; each returns the result of its
// last read (the end of the file, or the failed open).
int32_t kelvane_report_emergencies();
int32_t kelvane_report_exceptions();
// Printer of one exception record; prints nothing.
int32_t kelvane_print_exception(uint32_t code);

// Raises the angles reason when the tilt or the vertical acceleration of the
// state record is beyond its limit; 0 otherwise.
int32_t kelvane_check_angles();
