// control_euler_reference: the yaw-rate, yaw, pitch and roll references from
// the pilot's input source, the animations and a followed tag.
#include "flight/animations/animations.h"
#include "flight/control/control.h"
#include "flight/navdata/navdata.h"
#include "flight/ui/ui.h"
#include "platform/maths/filters.h"
#include "platform/maths/scalar_maths.h"
#include "programs/kelvane/config/config_table.h"

namespace {

constexpr int32_t kModeHover = 0;
constexpr int32_t kModePiloted = 1;

// A tag off the picture's centre (500 of 1000) turns the nose towards it:
// one degree per second per unit, halved.
constexpr float kTagCentre = 500.0f;
constexpr float kTagYawGain = 0.01745329f * 0.5f;  // rad/s per picture unit
// One pilot trim click per step moves the trim by 0.005 degree.
constexpr float kTrimStep = 8.726646e-5f;  // rad
constexpr float kTrimMax = 0.1745329f;     // rad, 10 degrees

float tag_yaw_rate() {
  const color_tag_result_t* tag = control_followed_tag();
  if (tag == nullptr || ui_get_yaw_input() != 0) {
    return 0.0f;
  }
  return (static_cast<float>(tag->position[0][0]) - kTagCentre) * kTagYawGain;
}

void piloted_references(control_context_t* c, bool leaving_hover) {
  const float angle_max = config_record.euler_angle_max;
  switch (control_load_word(c->input_source)) {
    case kControlSourceRef:
      if (leaving_hover) {
        // The references continue from the hover corrections.
        control_filter_fill(&c->tilt_a_filter, c->hover_theta);
        control_filter_fill(&c->tilt_b_filter, c->hover_phi);
      }
      c->theta_ref =
          control_input_filter(&c->tilt_a_filter, static_cast<float>(ui_get_tilt_a()) * angle_max);
      c->phi_ref =
          control_input_filter(&c->tilt_b_filter, static_cast<float>(ui_get_tilt_b()) * angle_max);
      break;
    case kControlSourcePcmd: {
      const control_pcmd_t pcmd = control_pcmd_load();
      if (pcmd.flag == 0) {
        c->theta_ref = 0.0f;
        c->phi_ref = 0.0f;
      } else {
        c->theta_ref = control_pcmd_pitch(pcmd);
        c->phi_ref = control_pcmd_roll(pcmd);
      }
      break;
    }
    default:
      c->theta_ref = 0.0f;
      c->phi_ref = 0.0f;
      break;
  }
  if (leaving_hover) {
    c->hover_phi = 0.0f;
    c->hover_int_theta = 0.0f;
    c->hover_int_phi = 0.0f;
    c->hover_theta = 0.0f;
  }
}

}  // namespace

constinit control_euler_state_t control_euler_state = kControlEulerStateAtLoad;

void control_euler_reference(control_context_t* c, int32_t mode) {
  const int32_t previous_mode = control_euler_state.previous_mode;
  const float tag_term = tag_yaw_rate();

  float yaw_rate;
  if (control_load_word(c->pcmd_received) == 1) {
    yaw_rate = control_pcmd_load().yaw_rate;
  } else {
    yaw_rate = control_input_filter(
        &c->yaw_filter, static_cast<float>(ui_get_yaw_input()) * config_record.control_yaw);
  }
  c->r_ref = yaw_rate + anim_get_yaw_rate() + tag_term;
  c->psi_ref += c->r_ref * kControlStepSeconds;

  if (mode == kModeHover) {
    if (previous_mode != kModeHover) {
      // The hover integrators take over the references in force, so the
      // attitude does not jump.
      c->hover_int_theta = c->theta_ref;
      c->hover_int_phi = c->phi_ref;
      control_filter_clear(&c->tilt_a_filter);
      control_filter_clear(&c->tilt_b_filter);
      c->theta_ref = 0.0f;
      c->phi_ref = 0.0f;
      control_filter_clear(&c->hover_target_filter);
      control_filter_clear(&c->hover_aux_filter);
    }
    control_hover_loop(c);
  } else if (mode == kModePiloted) {
    piloted_references(c, previous_mode == kModeHover);
  } else {
    c->hover_phi = 0.0f;
    c->trim_phi = 0.0f;
    c->trim_theta = 0.0f;
    c->hover_int_theta = 0.0f;
    c->hover_int_phi = 0.0f;
    c->hover_theta = 0.0f;
  }

  c->trim_phi += static_cast<float>(ui_get_input_bits20()) * kTrimStep;
  c->trim_theta += static_cast<float>(ui_get_input_bits18()) * kTrimStep;

  vector2_clamp_norm(config_record.euler_angle_max, &c->phi_ref, &c->theta_ref);
  vector2_clamp_norm(kTrimMax, &c->trim_phi, &c->trim_theta);

  control_euler_state.previous_mode = mode;
  navdata_set_euler_refs(0, 0, 0, 0.0f);
}
