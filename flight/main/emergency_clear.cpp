// The flight program's clear: its own table of reasons.
#include "flight/main/emergency.h"

void emergency_clear(uint32_t mask) {
  emergency_clear_with(kEmergencyReasons, kEmergencyReasonCount, mask);
}
