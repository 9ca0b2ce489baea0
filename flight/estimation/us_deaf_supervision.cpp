// Its own unit, so that another program can link its own version in its
// place; the constants that differ between the programs come from est_tuning.
#include "flight/estimation/estimation.h"
#include "flight/estimation/ultrasound.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"

namespace {

// The jump indicator of this echo enters both windows; a storm starts with
// more than the limit among the short window and ends once the long one
// holds no more than it.
void update_storm(us_deaf_state_t& s) {
  const int32_t jump = kelvane_get_ultrasound_word();
  s.jumps_short[s.index_short] = jump;
  s.sum_short += jump;
  s.jumps_long[s.index_long] = jump;
  s.sum_long += jump;
  if (s.sum_short > kJumpStormLimit) {
    s.storm = 1;
  } else if (s.sum_long <= kJumpStormLimit) {
    s.storm = 0;
  }
  s.index_short = (s.index_short + 1) % kJumpWindowShort;
  s.index_long = (s.index_long + 1) % kJumpWindowLong;
  // The entry under the index is overwritten next.
  if (s.sum_short != 0) {
    s.sum_short -= s.jumps_short[s.index_short];
  }
  if (s.sum_long != 0) {
    s.sum_long -= s.jumps_long[s.index_long];
  }
}

void become_deaf() {
  kelvane_state_set(STATE_US_DEAF, 1);
  kelvane_state_set(STATE_ALTITUDE_OK, 0);
  syslog_printf(kLogStdout, "us_is_deaf\n");
}

}  // namespace

int32_t us_deaf_supervision() {
  if (kelvane_get_ultrasound_flag() == 0) {
    return 0;
  }
  us_deaf_state_t& s = us_deaf_state;
  const est_tuning_t* tuning = est_tuning();
  int32_t h = kelvane_get_ultrasound_raw();
  const int32_t bit2 = est_ui_bit2();
  if (bit2 != 0 && s.previous_bit2 == 0) {
    s.simulate ^= 1;
  }
  s.previous_bit2 = bit2;
  if (s.simulate != 0) {
    h = kUltrasoundDeafEcho;
  }

  int32_t candidate = s.deaf;
  if (h <= kUltrasoundDeafEcho) {
    if (s.deaf == 0) {
      s.low_count += 1;
      if (s.low_count >= tuning->deaf_low_echoes) {
        s.low_count = 0;
        candidate = 1;
      }
    } else {
      s.high_count = 0;
    }
  } else if (s.deaf != 0) {
    s.high_count += 1;
    if (s.high_count >= tuning->deaf_high_echoes) {
      s.high_count = 0;
      candidate = 0;
    }
  } else {
    s.low_count = 0;
  }

  if (tuning->deaf_jump_storm != 0 && h != 0 && s.previous_raw != 0) {
    update_storm(s);
  }
  s.previous_raw = h;

  if (candidate != 0 && s.deaf == 0) {
    become_deaf();
    s.deaf = 1;
  } else if (tuning->deaf_jump_storm != 0 && s.storm != 0) {
    become_deaf();
    s.deaf = candidate;
  } else if (candidate != 0) {
    s.deaf = 1;
  } else {
    kelvane_state_set(STATE_US_DEAF, 0);
    kelvane_state_set(STATE_ALTITUDE_OK, 1);
    s.deaf = 0;
  }
  return 0;
}
