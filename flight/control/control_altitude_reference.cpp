// control_altitude_reference: what the pilot's vertical input means, and the
// take-off climb, descents, thrust cuts and echo loss, as a vertical-speed
// reference (a climb is positive) or a direct thrust command.
#include <algorithm>

#include "flight/animations/animations.h"
#include "flight/control/control.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "programs/kelvane/config/config_table.h"

namespace {

enum : int32_t {
  kModeTakeoffClimb = 0,
  kModeDescend = 1,
  kModeHoldClimb = 2,
  kModeHoldAltitude = 3,
  kModePilot = 4,
  kModeThrustCut = 5,
  kModeSlowDecrease = 6,
  kModeManualThrust = 7,
};

// The take-off climb raises the altitude reference per echo up to its height.
constexpr int32_t kTakeoffHeight = 500;          // mm
constexpr int32_t kTakeoffStep = 30;             // mm per echo
constexpr float kDescentSpeed = -500.0f;         // mm/s
constexpr float kLandingDescentSpeed = -700.0f;  // mm/s
// Thrust-cut cycle without an echo: a cut for some echoes, then free for
// the rest of a 90-echo cycle.
constexpr int32_t kThrustCutCycleLast = 89;
constexpr float kThrustCutLevel = 100.0f;  // PWM units
// The slow decrease starts at least this low and sinks one unit per 10
// echoes.
constexpr float kSlowDecreaseStart = -50.0f;
constexpr int32_t kSlowDecreaseEchoes = 10;
constexpr float kSlowDecreaseStep = 1.0f;
// Manual thrust: PWM units per unit of input, the PCMD scale, and a press
// shorter than 15 echoes that trims the hover thrust by one unit.
constexpr float kManualThrustGain = 50.0f;
constexpr float kPcmdThrustFull = 255.0f;
constexpr float kPcmdClimbDivisor = 4.0f;
constexpr int32_t kTrimPressMax = 14;
// A followed tag is held at mid-height in the picture (500 of 1000).
constexpr float kTagCentre = 500.0f;

void on_echo(control_context_t* c, control_altitude_reference_state_t& s,
             const control_altitude_constants_t& k, int32_t mode) {
  control_altitude_reference_flag = 0;
  const float climb = control_climb_rate();
  switch (mode) {
    case kModeTakeoffClimb:
      if (c->alt_ref < kTakeoffHeight) {
        c->alt_ref += kTakeoffStep;
      }
      s.vc = c->vz_ref;
      control_filter_fill(&c->vz_filter, c->vz_ref);
      break;
    case kModeDescend:
      s.echo_count = 0;
      c->alt_ref = kelvane_get_altitude();
      control_filter_clear(&c->gaz_filter);
      if (control_machine_forced() == kCtrlStateLanding) {
        s.vc = kLandingDescentSpeed;
      } else {
        s.vc = kDescentSpeed;
        control_altitude_reference_flag = 1;
      }
      break;
    case kModeHoldClimb:
      s.echo_count = 0;
      s.decrease_first = 1;
      c->alt_ref = kelvane_get_altitude();
      s.vc = climb;
      control_filter_fill(&c->vz_filter, climb);
      break;
    case kModeHoldAltitude:
      s.vc = 0.0f;
      control_filter_clear(&c->gaz_filter);
      break;
    case kModePilot: {
      s.echo_count = 0;
      control_filter_clear(&c->gaz_filter);
      c->alt_ref = kelvane_get_altitude();
      const int32_t g = ui_get_gaz_input();
      const int32_t h = kelvane_get_ultrasound_raw();
      const int32_t low = config_record.altitude_min;
      const int32_t high = config_record.altitude_max;
      // Out of the band only the way back in is accepted; no echo at all
      // still lets the pilot descend.
      if ((h < low && g > 0 && h > 0) || (h > high && g < 0) || (h == 0 && g < 0) ||
          (low <= h && h <= high)) {
        s.vc = static_cast<float>(g) * config_record.control_vz_max;
        if (g < 0) {
          s.vc *= k.pilot_descent_gain;
        }
      }
      break;
    }
    case kModeThrustCut:
      s.vc = climb;
      control_filter_fill(&c->vz_filter, climb);
      c->alt_ref = kelvane_get_altitude();
      s.echo_count += 1;
      if (s.echo_count <= k.thrust_cut_echoes) {
        const float level = control_machine_forced() == kCtrlStateLanding
                                ? k.thrust_cut_landing_level
                                : kThrustCutLevel;
        c->thrust_cmd = level - c->thrust;
      } else {
        c->thrust_cmd = 0.0f;
        if (s.echo_count > kThrustCutCycleLast) {
          s.echo_count = 0;
        }
      }
      control_altitude_reference_flag = 1;
      break;
    case kModeSlowDecrease:
      s.vc = climb;
      control_filter_fill(&c->vz_filter, climb);
      if (s.decrease_first == 1) {
        c->thrust_cmd = std::min(c->thrust_cmd, kSlowDecreaseStart);
        s.decrease_first = 0;
      }
      s.decrease_countdown -= 1;
      if (s.decrease_countdown <= 0) {
        s.decrease_countdown = kSlowDecreaseEchoes;
        c->thrust_cmd -= kSlowDecreaseStep;
      }
      control_altitude_reference_flag = 1;
      break;
    default: {
      if (mode < kModeManualThrust) {
        break;
      }
      s.echo_count = 0;
      s.vc = climb;
      control_filter_fill(&c->vz_filter, climb);
      c->alt_ref = kelvane_get_altitude();
      const int32_t g = ui_get_gaz_input();
      if (control_load_word(c->pcmd_received) == 1) {
        const float vz = static_cast<float>(control_truncate(control_pcmd_load().vz));
        const float divisor = vz < 0.0f ? k.pcmd_descent_divisor : kPcmdClimbDivisor;
        c->thrust_cmd = vz * kPcmdThrustFull / (divisor * config_record.control_vz_max);
      } else if (g != 0) {
        s.press_count += 1;
        c->thrust_cmd =
            control_input_filter(&c->gaz_filter, static_cast<float>(g) * kManualThrustGain);
      } else {
        if (s.press_count >= 1 && s.press_count <= kTrimPressMax) {
          c->hover_thrust += static_cast<float>(s.last_input);
        }
        c->thrust_cmd = 0.0f;
        s.press_count = 0;
        control_filter_clear(&c->gaz_filter);
      }
      s.last_input = g;
      break;
    }
  }
}

}  // namespace

constinit control_altitude_reference_state_t control_altitude_reference_state =
    kControlAltitudeReferenceStateAtLoad;

void control_altitude_reference(control_context_t* c, int32_t mode) {
  control_altitude_reference_state_t& s = control_altitude_reference_state;
  const control_altitude_constants_t& k = *control_altitude_constants();
  if (kelvane_get_ultrasound_flag() != 0) {
    on_echo(c, s, k, mode);
  }

  if (control_load_word(c->pcmd_received) == 1 && mode != kModeDescend) {
    float vz = control_pcmd_load().vz;
    if (vz < 0.0f) {
      vz *= k.pcmd_descent_gain;
    }
    c->vz_ref = control_filter_step(&c->vz_filter, kControlVzFilterB, kControlVzFilterA, vz) +
                anim_get_vz();
  } else {
    float tag_term = 0.0f;
    const color_tag_result_t* tag = control_followed_tag();
    if (tag != nullptr && s.vc == 0.0f) {
      tag_term = kTagCentre - static_cast<float>(tag->position[0][1]);
    }
    c->vz_ref = control_filter_step(&c->vz_filter, kControlVzFilterB, kControlVzFilterA, s.vc) +
                anim_get_vz() + tag_term;
  }

  c->alt_ref = std::min(c->alt_ref, config_record.altitude_max);
  navdata_set_altitude_ref(control_truncate(c->thrust_cmd));
}
