// Its own unit, so that another program can link its own version in its
// place; the constants that differ between the programs come from est_tuning.
#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/estimation/velocity.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

int32_t est_velocity_reset() {
  est_velocity_state_t& s = est_velocity_state;
  const est_tuning_t* tuning = est_tuning();
  const int32_t sticky_mode = s.sticky_mode;
  s = est_velocity_state_t{};
  // The observer mode holds for the rest of the run.
  s.sticky_mode = sticky_mode;
  const float* drag = config_record.flight_without_shell != 0 ? tuning->drag_without_shell
                                                              : tuning->drag_with_shell;
  s.drag[0] = drag[0];
  s.drag[1] = drag[1];
  us_vertical_speed_reset(tuning->vz_follows_ultrasound_freq);
  navdata_set_speeds_demo(0.0f, 0.0f, 0.0f);
  kelvane_set_velocity(kelvane_vec3_t{0.0f, 0.0f, 0.0f}, kelvane_vec3_t{0.0f, 0.0f, 0.0f});
  return 0;
}
