// control_motor_mixing: base thrust, vertical command and the three
// differential commands into four motor commands. Every motor stays above
// the floor and below its own upper limit; yaw is given up first, then the
// vertical command, then roll and pitch.
//
// Motors: 0 front-left and 2 rear-right turn clockwise seen from above,
// 1 front-right and 3 rear-left counter-clockwise. mix_a acts on the
// diagonal 0-2, mix_b on 3-1; a positive yaw command slows the clockwise
// pair, whose drag then turns the nose right.
#include <algorithm>
#include <cmath>

#include "flight/control/control.h"
#include "flight/motors/motors.h"
#include "flight/navdata/navdata.h"

namespace {

// Headroom kept for yaw, PWM units: the floor rises and the ceilings fall by
// the yaw command up to this much.
constexpr float kYawHeadroom = 10.0f;
constexpr uint32_t kYawHeadroomInt = 10;
// The vertical command eats into the roll/pitch room by at most this much.
constexpr float kVerticalHeadroom = 10.0f;

struct motors4_t {
  float m[kControlMotorCount];
};

motors4_t mix(float t, float a, float b, float d, float y) {
  return {{t + a + d - y, t - b + d + y, t - a + d - y, t + b + d + y}};
}

// The limits creep towards the measured speeds, never below the lowest
// limit by the downward rule.
void follow_speeds(control_mixer_state_t& s) {
  for (int i = 0; i < kControlMotorCount; ++i) {
    const uint32_t speed = motors_driver.speeds[i];
    uint32_t& limit = s.limit[i];
    if (speed < limit && limit > kControlMotorLimitMin) {
      limit -= 1;
    } else if (speed > limit) {
      limit += 1;
    }
  }
}

// Keeps the motor that a differential command lowers above the bound g.
float keep_above(float t, float x, float g) {
  if (x <= 0.0f) {
    if (g >= t + x) {
      return g - t;
    }
  } else if (g >= t - x) {
    return t - g;
  }
  return x;
}

// Keeps the motor that a differential command raises below the bound u.
float keep_below(float t, float x, float u) {
  if (x >= 0.0f) {
    if (u <= t + x) {
      return u - t;
    }
  } else if (u <= t - x) {
    return t - u;
  }
  return x;
}

}  // namespace

constinit control_mixer_state_t control_mixer_state = kControlMixerStateAtLoad;

void control_motor_mixing(control_context_t* c) {
  control_mixer_state_t& s = control_mixer_state;
  const float t = c->thrust;
  float a = c->mix_a;
  float b = c->mix_b;
  const float y = c->mix_c;
  float d = c->vz_out;

  follow_speeds(s);
  const uint32_t* l = s.limit;
  const uint32_t l_min = std::min({l[0], l[1], l[2], l[3]});
  const uint32_t l_ac = std::min(l[0], l[2]);
  const uint32_t l_bd = std::min({l[0], l[1], l[2]}) <= l[3] ? l[1] : l[3];

  const float yaw = std::fabs(y);
  float u_min;
  float u_ac;
  float u_bd;
  float floor;
  if (yaw < kYawHeadroom) {
    u_min = static_cast<float>(l_min) - yaw;
    u_ac = static_cast<float>(l_ac) - yaw;
    u_bd = static_cast<float>(l_bd) - yaw;
    floor = kControlMotorFloor + yaw;
  } else {
    u_min = static_cast<float>(l_min - kYawHeadroomInt);
    u_ac = static_cast<float>(l_ac - kYawHeadroomInt);
    u_bd = static_cast<float>(l_bd - kYawHeadroomInt);
    floor = kControlMotorFloor + kYawHeadroom;
  }

  if (t <= kControlMotorFloor) {
    const int32_t idle = control_truncate(kControlMotorFloor);
    for (int32_t& pwm : c->motor_pwm) {
      pwm = idle;
    }
    // No yaw is applied at idle.
    navdata_set_mixing(control_truncate(a), control_truncate(b), 0, d);
    return;
  }

  if (t <= (static_cast<float>(l_min) + kControlMotorFloor) * 0.5f) {
    // Low half: the lowered motors must stay above the floor, raised by a
    // descent command.
    float g = floor;
    if (d <= -kVerticalHeadroom) {
      g = floor + kVerticalHeadroom;
    } else if (d < 0.0f) {
      g = floor - d;
    }
    a = keep_above(t, a, g);
    b = keep_above(t, b, g);
  } else {
    // High half: the raised motors must stay below their limits, lowered by
    // a climb command.
    float lower = 0.0f;
    if (d >= kVerticalHeadroom) {
      lower = kVerticalHeadroom;
    } else if (d > 0.0f) {
      lower = d;
    }
    a = keep_below(t, a, u_ac - lower);
    b = keep_below(t, b, u_bd - lower);
  }

  const float q[4] = {t + a, t - b, t - a, t + b};
  if (d > 0.0f) {
    const float q_max = std::max({q[0], q[1], q[2], q[3]});
    if (u_min <= q_max + d) {
      d = u_min - q_max;
      c->mix_saturation = 1;
    } else {
      c->mix_saturation = 0;
    }
  } else {
    const float q_min = std::min({q[0], q[1], q[2], q[3]});
    if (floor >= q_min + d) {
      d = floor - q_min;
      c->mix_saturation = -1;
    } else {
      c->mix_saturation = 0;
    }
  }

  motors4_t m = mix(t, a, b, d, y);

  // Yaw headroom: a motor pushed over its limit cuts the yaw command by the
  // overshoot.
  int32_t headroom = control_truncate(static_cast<float>(l[0]) - m.m[0]);
  for (int i = 1; i < kControlMotorCount; ++i) {
    headroom = std::min(headroom, control_truncate(static_cast<float>(l[i]) - m.m[i]));
  }
  float applied_yaw = y;
  if (headroom < 0) {
    if (y > 0.0f) {
      applied_yaw = y + static_cast<float>(headroom);
    } else if (y < 0.0f) {
      applied_yaw = y - static_cast<float>(headroom);
    }
    m = mix(t, a, b, d, applied_yaw);
  }

  // Floor: the yaw pair that sank below it is raised and the other pair
  // lowered by as much, so the yaw torque is kept.
  const float lo = std::min({m.m[0], m.m[1], m.m[2], m.m[3]});
  if (lo < kControlMotorFloor) {
    const float delta = kControlMotorFloor - lo;
    const float pair_02 = applied_yaw > 0.0f ? delta : -delta;
    m.m[0] += pair_02;
    m.m[2] += pair_02;
    m.m[1] -= pair_02;
    m.m[3] -= pair_02;
  }
  for (int i = 0; i < kControlMotorCount; ++i) {
    c->motor_pwm[i] = control_truncate(m.m[i]);
  }

  navdata_set_mixing(control_truncate(a), control_truncate(b), control_truncate(applied_yaw), d);
}
