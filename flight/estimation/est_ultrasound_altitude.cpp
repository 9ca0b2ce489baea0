// Its own unit: the release build and the motor test program link their own
// versions in its place.
#include <cstdlib>

#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Picks the jump threshold for this echo, in order of priority: deaf, the hold after deafness, the
// altitude reference, then the base value. During the hold the threshold is left as it was.
void update_threshold(us_altitude_state_t& s) {
  const int32_t reference_flag = est_altitude_reference_flag();
  if (kelvane_state_test(STATE_US_DEAF) != 0) {
    s.deaf_hold = kDeafHoldEchoes;
    if (reference_flag == 1) {
      s.threshold = kJumpThresholdDescent;
    }
  } else if (s.deaf_hold > 0) {
    s.deaf_hold -= 1;
  } else if (reference_flag != 0) {
    s.threshold = kJumpThresholdDescent;
  } else {
    s.threshold = s.base_threshold;
    if (s.separation_sent == 0) {
      adc_send_command(kSensorCommandSeparation);
      s.separation_sent = 1;
    }
  }
}

}  // namespace

int32_t est_ultrasound_altitude(uint16_t echo) {
  us_altitude_state_t& s = us_altitude_state;
  const int32_t freq = config_record.ultrasound_freq;
  if (freq != s.last_freq) {
    s.base_threshold = freq == kUltrasoundFreqSlow ? kJumpThresholdSlow : kJumpThreshold;
    s.last_freq = freq;
  }
  // Without a new echo nothing below runs, so deaf_hold and quiet count echoes and not steps.
  if (kelvane_get_ultrasound_flag() == 0) {
    return 0;
  }
  update_threshold(s);
  const auto altitude = static_cast<int32_t>(static_cast<float>(echo) * kUltrasoundMmPerCount);
  if (kelvane_state_test(STATE_FLYING) == 0) {
    // With previous at 0, the first echo in flight is compared with 0 and not with the last
    // altitude on the ground.
    s.previous = 0;
    s.quiet = 0;
    s.offset_long = 0;
    s.offset_short = 0;
    kelvane_set_ultrasound_word(0);
    kelvane_set_ultrasound(altitude, 0, 0);
    return 0;
  }
  const int32_t step = altitude - s.previous;
  int32_t jump = 0;
  if (static_cast<uint32_t>(std::abs(step)) > static_cast<uint32_t>(s.threshold)) {
    // A change of floor: both offsets take it.
    s.offset_long += step;
    s.offset_short += step;
    s.quiet = 0;
    jump = 1;
  } else if (s.quiet > kQuietEchoes - 1) {
    s.quiet = kQuietEchoes;
    s.offset_short = 0;
  }
  s.quiet += 1;
  s.previous = altitude;
  kelvane_set_ultrasound_word(jump);
  kelvane_set_ultrasound(altitude, s.offset_long, s.offset_short);
  return 0;
}
