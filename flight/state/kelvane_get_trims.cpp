// Its own unit: the motor test program links its own version in its place.
#include <cstring>

#include "flight/state/kelvane_state.h"

void kelvane_get_trims(float* out_trims, float* out_gaz) {
  kelvane_state_record_t& r = kelvane_state_record;
  flash_request_t* source =
      kelvane_calibration_loaded(&r.user_trims) ? &r.user_trims : &r.factory_trims;
  *out_gaz = kelvane_trims_checked_gaz(source);
  std::memcpy(out_trims, source->payload.trims, kTrimsAngles * sizeof(float));
}
