// The flight program's raise: its own table of reasons.
#include "flight/main/emergency.h"

int32_t emergency_raise(uint32_t reason, const char* source, int32_t line) {
  return emergency_raise_with(kEmergencyReasons, kEmergencyReasonCount, reason, source, line);
}
