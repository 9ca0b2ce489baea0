// Its own unit, with the side store that only it uses: the motor test
// program links its own version in its place.
#include "flight/state/kelvane_state.h"

namespace {

struct kept_trims_t {
  float trims[kTrimsAngles];
  float gaz;
};
kept_trims_t g_kept_trims{};

}  // namespace

void kelvane_swap_trims(int32_t mode) {
  constexpr int32_t kSwapRestore = 1;
  if (mode == kSwapRestore) {
    kelvane_set_trims(g_kept_trims.trims, g_kept_trims.gaz);
  } else {
    kelvane_get_trims(g_kept_trims.trims, &g_kept_trims.gaz);
  }
}
