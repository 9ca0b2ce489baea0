/*
 * Integrates the motion of a quadrotor from its motor commands and derives what its sensors would
 * read. airframe_step clamps the commands and cuts the time into short sub-steps; each one moves
 * the rotor speeds, sums forces and torques in body axes, then advances velocity, position and
 * attitude. All state lives in the caller's AirframeState, which must start from
 * airframe_rest_on_ground or airframe_hold_in_air, because an all-zero attitude is not a rotation.
 * The remaining functions only read that record.
 */
#include "sim/airframe/airframe.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

struct Vec3 {
  double x;
  double y;
  double z;
};

Vec3 operator+(Vec3 a, Vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(double s, Vec3 v) {
  return {s * v.x, s * v.y, s * v.z};
}
Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 load(const double* v) {
  return {v[0], v[1], v[2]};
}
void store(Vec3 v, double* out) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

// Rotation body to earth, row by row, from the unit quaternion.
struct Rotation {
  double m[3][3];

  // Expects w, x, y, z of unit length; with another length the matrix would also distort, and
  // to_body would no longer undo to_earth.
  explicit Rotation(const double* q) {
    const double w = q[0];
    const double x = q[1];
    const double y = q[2];
    const double z = q[3];
    m[0][0] = 1.0 - 2.0 * (y * y + z * z);
    m[0][1] = 2.0 * (x * y - w * z);
    m[0][2] = 2.0 * (x * z + w * y);
    m[1][0] = 2.0 * (x * y + w * z);
    m[1][1] = 1.0 - 2.0 * (x * x + z * z);
    m[1][2] = 2.0 * (y * z - w * x);
    m[2][0] = 2.0 * (x * z - w * y);
    m[2][1] = 2.0 * (y * z + w * x);
    m[2][2] = 1.0 - 2.0 * (x * x + y * y);
  }
  Vec3 to_earth(Vec3 v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  // Multiplies by the transpose, which is the inverse for a pure rotation.
  Vec3 to_body(Vec3 v) const {
    return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z,
            m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
            m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
  }
};

// Rotors on the diagonals of the X frame, feet under them.
constexpr double kDiagonal = kAirframeArmM * 0.70710678118654752;
// The index is the motor number and must match kAirframeYawSense and the pwm array. Each offset is
// 0.09 x 0.7071, about 0.064 m.
constexpr std::array<Vec3, kAirframeMotors> kRotors = {{
    {kDiagonal, -kDiagonal, 0.0},   // 0 front-left
    {kDiagonal, kDiagonal, 0.0},    // 1 front-right
    {-kDiagonal, kDiagonal, 0.0},   // 2 rear-right
    {-kDiagonal, -kDiagonal, 0.0},  // 3 rear-left
}};
constexpr Vec3 foot(int k) {
  return {kRotors[static_cast<size_t>(k)].x, kRotors[static_cast<size_t>(k)].y,
          kAirframeFootDepthM};
}

// Each foot carries a quarter of the weight once the springs have settled.
constexpr double kRestCompressionM =
    kAirframeMassKg * kAirframeGravity / (kAirframeMotors * kAirframeFootStiffness);

double thrust_of(double speed) {
  return kAirframeThrustPerPwm2 * speed * speed;
}

double open_circuit_mv(double charge_mah) {
  const double fraction = std::clamp(charge_mah / kAirframeBatteryCapacityMah, 0.0, 1.0);
  return kAirframeBatteryEmptyMv +
         (static_cast<double>(kAirframeBatteryFullMv) - kAirframeBatteryEmptyMv) * fraction;
}

// Inverse of open_circuit_mv: 11200 mV is half the span, so 500 mAh. The subtraction is done in
// double because an unsigned one would wrap below 9800 mV; such values end as an empty pack.
double charge_for_mv(uint32_t millivolts) {
  const double span = static_cast<double>(kAirframeBatteryFullMv) - kAirframeBatteryEmptyMv;
  const double fraction = (static_cast<double>(millivolts) - kAirframeBatteryEmptyMv) / span;
  return std::clamp(fraction, 0.0, 1.0) * kAirframeBatteryCapacityMah;
}

void clear(AirframeState* state) {
  *state = AirframeState{};
  // The identity rotation: with four zeros the renormalisation in substep would divide zero by
  // zero.
  state->attitude[0] = 1.0;
  state->battery_charge_mah = kAirframeBatteryCapacityMah;
  state->battery_current_a = kAirframeIdleCurrentA;
}

struct Loads {
  Vec3 force_body;  // every force but gravity
  Vec3 torque_body;
  int32_t feet_on_ground;
};

// Sums thrust, drag and ground contact. Gravity is left out because the accelerometers do not feel
// it; substep adds it in earth axes.
Loads loads_of(const AirframeState& s, const Rotation& r) {
  const Vec3 velocity = load(s.velocity_m_s);
  const Vec3 rates = load(s.rates_rad_s);
  const Vec3 body_velocity = r.to_body(velocity);
  Loads l{};

  for (int k = 0; k < kAirframeMotors; ++k) {
    const double thrust = thrust_of(s.motor_speed[k]);
    const Vec3 force{0.0, 0.0, -thrust};
    l.force_body = l.force_body + force;
    // Lift acts at the rotor's offset: a thrust T on motor 0 gives (+dT, +dT, 0), with d the
    // diagonal offset, which rolls right and pitches the nose up.
    l.torque_body = l.torque_body + cross(kRotors[static_cast<size_t>(k)], force);
    l.torque_body.z += kAirframeYawSense[k] * kAirframeYawTorquePerThrustM * thrust;
  }
  // The drag coefficients give accelerations, hence the mass: 2 m/s forward gives -1.2 m/s², or
  // about -0.5 N.
  l.force_body = l.force_body + kAirframeMassKg * Vec3{-kAirframeDragPerS[0] * body_velocity.x,
                                                       -kAirframeDragPerS[1] * body_velocity.y,
                                                       -kAirframeDragPerS[2] * body_velocity.z};

  const Vec3 position = load(s.position_m);
  for (int k = 0; k < kAirframeMotors; ++k) {
    const Vec3 at = foot(k);
    // Earth z points down and the ground is z = 0, so a positive value is how far the foot has
    // sunk in.
    const double depth = position.z + r.to_earth(at).z;
    if (depth <= 0.0) {
      continue;
    }
    const Vec3 foot_velocity = velocity + r.to_earth(cross(rates, at));
    // The ground pushes, never pulls.
    const double normal =
        std::max(0.0, kAirframeFootStiffness * depth + kAirframeFootDamping * foot_velocity.z);
    // Friction grows with sliding speed and is capped at half the normal force, keeping its
    // direction. The grip is never negative, so sideways is above zero whenever it is divided by.
    Vec3 friction{-kAirframeFootFriction * foot_velocity.x,
                  -kAirframeFootFriction * foot_velocity.y, 0.0};
    const double sideways = std::hypot(friction.x, friction.y);
    const double grip = kAirframeFootFrictionMax * normal;
    if (sideways > grip) {
      friction = (grip / sideways) * friction;
    }
    const Vec3 force = r.to_body(Vec3{friction.x, friction.y, -normal});
    l.force_body = l.force_body + force;
    l.torque_body = l.torque_body + cross(at, force);
    ++l.feet_on_ground;
  }
  return l;
}

void substep(AirframeState* s, const double command[kAirframeMotors], double h) {
  // Exact response of a first-order lag to a command held over h, so the speed cannot overshoot;
  // 0.5 ms closes about 1.65 % of the gap.
  const double follow = 1.0 - std::exp(-h / kAirframeMotorLagS);
  double current = kAirframeIdleCurrentA;
  for (int k = 0; k < kAirframeMotors; ++k) {
    s->motor_speed[k] += (command[k] - s->motor_speed[k]) * follow;
    const double load = s->motor_speed[k] / kAirframeMaxPwm;
    current += kAirframeMotorFullCurrentA * load * load * load;
  }

  const Rotation r(s->attitude);
  const Loads l = loads_of(*s, r);
  const Vec3 specific_force = (1.0 / kAirframeMassKg) * l.force_body;
  const Vec3 acceleration = r.to_earth(specific_force) + Vec3{0.0, 0.0, kAirframeGravity};

  // Euler's equations with the diagonal inertia.
  const Vec3 w = load(s->rates_rad_s);
  const Vec3 momentum{kAirframeInertia[0] * w.x, kAirframeInertia[1] * w.y,
                      kAirframeInertia[2] * w.z};
  const Vec3 net = l.torque_body - cross(w, momentum);
  const Vec3 angular{net.x / kAirframeInertia[0], net.y / kAirframeInertia[1],
                     net.z / kAirframeInertia[2]};

  // Semi-implicit Euler: the new velocities move the body.
  const Vec3 velocity = load(s->velocity_m_s) + h * acceleration;
  const Vec3 rates = w + h * angular;
  store(velocity, s->velocity_m_s);
  store(rates, s->rates_rad_s);
  store(load(s->position_m) + h * velocity, s->position_m);

  // q := q (x) exp(rates h / 2), then renormalised.
  const double angle = std::sqrt(rates.x * rates.x + rates.y * rates.y + rates.z * rates.z) * h;
  // Without rotation the scale below would be zero over zero.
  if (angle > 0.0) {
    const double half = 0.5 * angle;
    // angle / h is the length of the rates vector, so dx, dy and dz become the unit axis times
    // sin(half).
    const double scale = std::sin(half) / (angle / h);
    const double dw = std::cos(half);
    const double dx = rates.x * scale;
    const double dy = rates.y * scale;
    const double dz = rates.z * scale;
    double* q = s->attitude;
    const double qw = q[0] * dw - q[1] * dx - q[2] * dy - q[3] * dz;
    const double qx = q[0] * dx + q[1] * dw + q[2] * dz - q[3] * dy;
    const double qy = q[0] * dy - q[1] * dz + q[2] * dw + q[3] * dx;
    const double qz = q[0] * dz + q[1] * dy - q[2] * dx + q[3] * dw;
    const double n = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
    q[0] = qw / n;
    q[1] = qx / n;
    q[2] = qy / n;
    q[3] = qz / n;
  }

  store(specific_force, s->specific_force_m_s2);
  s->feet_on_ground = l.feet_on_ground;
  s->battery_current_a = current;
  s->battery_charge_mah = std::max(0.0, s->battery_charge_mah - current * h * (1000.0 / 3600.0));
  s->time_s += h;
}

}  // namespace

void airframe_rest_on_ground(AirframeState* state, uint32_t battery_mv) {
  clear(state);
  // Sinks the feet about 1.03 mm into the ground, where the springs already balance the weight, so
  // the body does not drop on the first step.
  state->position_m[2] = -kAirframeFootDepthM + kRestCompressionM;
  state->specific_force_m_s2[2] = -kAirframeGravity;
  state->feet_on_ground = kAirframeMotors;
  state->battery_charge_mah = charge_for_mv(battery_mv);
}

void airframe_hold_in_air(AirframeState* state, double feet_height_m, double motor_speed) {
  clear(state);
  // Height is negative z: feet at 0.3 m put the centre of mass at z = -0.4.
  state->position_m[2] = -kAirframeFootDepthM - feet_height_m;
  for (double& speed : state->motor_speed) {
    speed = motor_speed;
  }
  double thrust = 0.0;
  for (const double speed : state->motor_speed) {
    thrust += thrust_of(speed);
  }
  state->specific_force_m_s2[2] = -thrust / kAirframeMassKg;
}

void airframe_step(AirframeState* state, const int32_t pwm[kAirframeMotors], double dt_s) {
  // Written this way round so that NaN is refused too.
  if (!(dt_s > 0.0)) {
    return;
  }
  double command[kAirframeMotors];
  for (int k = 0; k < kAirframeMotors; ++k) {
    command[k] = std::clamp(static_cast<double>(pwm[k]), 0.0, kAirframeMaxPwm);
  }
  // Rounding up keeps h within the limit while the sub-steps still add up to dt_s: 1 ms gives two
  // of 0.5 ms, 0.7 ms two of 0.35 ms.
  const int count = static_cast<int>(std::ceil(dt_s / kAirframeMaxSubstepS));
  const double h = dt_s / count;
  for (int i = 0; i < count; ++i) {
    substep(state, command, h);
  }
}

SensorInputs airframe_sensor_inputs(const AirframeState& state) {
  constexpr double kMgPerMs2 = 1000.0 / kAirframeGravity;
  SensorInputs in{};
  for (int k = 0; k < 3; ++k) {
    in.specific_force_mg[k] = state.specific_force_m_s2[k] * kMgPerMs2;
    in.rates_rad_s[k] = state.rates_rad_s[k];
  }
  in.ground_mm = airframe_echo_mm(state);
  return in;
}

void airframe_angles(const AirframeState& state, double angles[3]) {
  const Rotation r(state.attitude);
  // Yaw, then pitch, then roll (z-y-x) from earth to body.
  angles[0] = std::asin(std::clamp(-r.m[2][0], -1.0, 1.0));
  angles[1] = std::atan2(r.m[2][1], r.m[2][2]);
  angles[2] = std::atan2(r.m[1][0], r.m[0][0]);
}

void airframe_body_velocity(const AirframeState& state, double velocity[3]) {
  const Rotation r(state.attitude);
  store(r.to_body(load(state.velocity_m_s)), velocity);
}

double airframe_echo_mm(const AirframeState& state) {
  const Rotation r(state.attitude);
  const double tilt = r.m[2][2];
  const double height = -state.position_m[2];
  // The tilt test also covers an inverted body and keeps the division below away from zero.
  if (tilt < kAirframeEchoMinTilt || height <= 0.0) {
    return 0.0;
  }
  // The range runs along the tilted body axis: 1 m up with a tilt value of 0.5 reads 2000 mm.
  return height / tilt * 1000.0;
}

uint32_t airframe_battery_mv(const AirframeState& state) {
  // The load pulls the voltage down: at the idle 0.3 A a full pack shows 12600 - 24 = 12576 mV.
  const double mv = open_circuit_mv(state.battery_charge_mah) -
                    kAirframeBatteryResistanceOhm * state.battery_current_a * 1000.0;
  return static_cast<uint32_t>(std::lround(std::max(0.0, mv)));
}

uint32_t airframe_motor_speed(const AirframeState& state, int motor) {
  if (motor < 0 || motor >= kAirframeMotors) {
    return 0;
  }
  return static_cast<uint32_t>(
      std::lround(std::clamp(state.motor_speed[motor], 0.0, kAirframeMaxPwm)));
}

}  // namespace sim
