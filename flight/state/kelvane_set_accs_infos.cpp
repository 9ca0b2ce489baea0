// Its own unit: the motor test program links its own version in its place.
#include <cstring>

#include "flight/state/kelvane_state.h"

void kelvane_set_accs_infos(float* angles) {
  // Only x and y are flat-trim angles; z is stored as it is.
  for (int axis = 0; axis < 2; ++axis) {
    if (angles[axis] > kAccsInfosLimit) {
      angles[axis] = kAccsInfosLimit;
    } else if (angles[axis] < -kAccsInfosLimit) {
      angles[axis] = -kAccsInfosLimit;
    }
  }
  kelvane_state_record_t& r = kelvane_state_record;
  std::memcpy(r.accs_infos.payload.accs, angles, kAccsWords * sizeof(float));
  flashmgr_request_save_accs(&r.accs_infos);
  // The first flat trim ever measured becomes the factory one as well.
  if (!kelvane_calibration_stored(&r.factory_accs_infos)) {
    kelvane_set_factory_accs_infos(angles);
  }
}
