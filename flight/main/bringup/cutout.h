// The motor controllers' cut-out line and their re-arm. A controller that
// cuts its motor out raises GPIO 106; the program then stops the control
// loop and holds the aircraft in emergency. After an emergency clear a pulse
// on GPIO 107 and the start bytes make the controllers accept commands
// again.
//
// motors_rearm sits in a file of its own (another program links its own
// version, with other waits).
#pragma once

#include <cstdint>

inline constexpr int32_t kMotorsCutoutGpio = 106;  // input: 1 when a controller cut out
inline constexpr int32_t kMotorsRearmGpio = 107;
// The waits of the re-arm pulse on GPIO 107, ms.
inline constexpr uint32_t kMotorsRearmWaitMs = 1;

// STATE_CUTOUT, the control machine to its emergency state, the log line,
// STATE_EMERGENCY.
void motors_cutout_detected();
// The Navdata thread's look at the line: a cut-out seen while STATE_CUTOUT
// is clear is handled (1); otherwise nothing happens (0).
int32_t motors_cutout_check();

// The cut-out line back to an input, the GPIO 107 pulse high, low, high with
// a wait after each of the first two edges, then the start bytes (when the
// motor line is ready). Returns 0.
int32_t motors_rearm_with(uint32_t wait_ms);
// The flight program's re-arm.
int32_t motors_rearm();
