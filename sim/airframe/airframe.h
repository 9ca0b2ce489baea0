// The simulated airframe: a rigid-body quadrotor in an X frame, driven by
// the four motor commands, standing on four sprung feet, with a battery.
//
// Conventions (the mixing of the control laws depends on every one of them):
// - Earth axes: x north, y east, z down; the ground is the plane z = 0.
// - Body axes: x forward, y right, z down; the attitude is the rotation from
//   body to earth.
// - Angles: pitch theta positive nose up, roll phi positive right side down,
//   yaw psi positive nose right (clockwise seen from above). Rates: p roll,
//   q pitch, r yaw, about the body axes with the same signs.
// - Motors: 0 front-left, 1 front-right, 2 rear-right, 3 rear-left; 0 and 2
//   turn clockwise seen from above, 1 and 3 counter-clockwise. A rotor's
//   drag turns the body the other way, so more speed on 1 and 3 yaws the
//   nose right.
// - Motor commands are PWM units 0..255 (the controllers' 9-bit field / 2).
//   Each rotor follows its command with a first-order lag; its thrust grows
//   with the square of its speed.
// - The accelerometers feel the specific force (every force but gravity, per
//   unit mass) in body axes: (0, 0, -1 g) level at rest. Body drag of
//   -0.6 vx and -0.8 vy per second is part of it.
// - The ultrasound sits at the centre of mass and ranges along the body z
//   axis to the ground.
//
// airframe_step is a pure function of the state record: tests drive it in
// lockstep. The running board steps it on a hardware thread (sim_airframe.h).
#pragma once

#include <cstdint>

#include "sim/sensor_mcu/sensor_mcu.h"

namespace sim {

inline constexpr int kAirframeMotors = 4;

// Body and rotors.
inline constexpr double kAirframeGravity = 9.81;  // m/s², 1 g
inline constexpr double kAirframeMassKg = 0.42;
inline constexpr double kAirframeArmM = 0.09;  // centre to each rotor, on the diagonals
inline constexpr double kAirframeInertia[3] = {3.0e-3, 3.0e-3, 5.0e-3};  // kg m², roll pitch yaw
inline constexpr double kAirframeMotorLagS = 0.03;  // time constant of a rotor's speed
inline constexpr double kAirframeMaxPwm = 255.0;
// Sized so that the four rotors carry the weight at 150 PWM units.
inline constexpr double kAirframeHoverPwm = 150.0;
inline constexpr double kAirframeThrustPerPwm2 =
    kAirframeMassKg * kAirframeGravity / (kAirframeMotors * kAirframeHoverPwm * kAirframeHoverPwm);
// Reaction torque of a rotor per newton of its thrust, m.
inline constexpr double kAirframeYawTorquePerThrustM = 0.016;
// +1 when a rotor's reaction turns the body nose right (counter-clockwise rotors).
inline constexpr double kAirframeYawSense[kAirframeMotors] = {-1.0, 1.0, -1.0, 1.0};
// Body drag, 1/s: the acceleration is -this x the body velocity.
inline constexpr double kAirframeDragPerS[3] = {0.6, 0.8, 0.3};

// Landing gear: four sprung feet under the rotors.
inline constexpr double kAirframeFootDepthM = 0.10;       // below the centre of mass
inline constexpr double kAirframeFootStiffness = 1000.0;  // N/m per foot (4000 in all)
inline constexpr double kAirframeFootDamping = 10.0;      // N s/m per foot (40 in all)
inline constexpr double kAirframeFootFriction = 5.0;      // N s/m per foot, sideways
inline constexpr double kAirframeFootFrictionMax = 0.5;   // of the foot's load
// The ultrasound gets no echo when tilted beyond this (cos theta cos phi).
inline constexpr double kAirframeEchoMinTilt = 0.1;

// Battery: 1000 mAh, open-circuit voltage linear in the charge.
inline constexpr uint32_t kAirframeBatteryFullMv = 12600;
inline constexpr uint32_t kAirframeBatteryEmptyMv = 9800;
inline constexpr double kAirframeBatteryCapacityMah = 1000.0;
inline constexpr double kAirframeBatteryResistanceOhm = 0.08;
inline constexpr double kAirframeIdleCurrentA = 0.3;       // the boards
inline constexpr double kAirframeMotorFullCurrentA = 5.0;  // one rotor at 255

// Each step is cut into sub-steps no longer than this, so that the stiff feet
// stay stable at any caller's rate.
inline constexpr double kAirframeMaxSubstepS = 0.0005;

struct AirframeState {
  double position_m[3];                 // centre of mass, earth axes
  double velocity_m_s[3];               // earth axes
  double attitude[4];                   // unit quaternion w, x, y, z: body to earth
  double rates_rad_s[3];                // p, q, r
  double motor_speed[kAirframeMotors];  // PWM units
  double specific_force_m_s2[3];        // body axes, as the last sub-step felt it
  double battery_charge_mah;            // left in the pack
  double battery_current_a;             // drawn in the last sub-step
  int32_t feet_on_ground;               // feet touching the ground
  double time_s;
};

// Level, still, motors stopped, resting on its feet with the springs settled;
// a full pack unless battery_mv (open-circuit) says otherwise.
void airframe_rest_on_ground(AirframeState* state, uint32_t battery_mv = kAirframeBatteryFullMv);
// Level and still with its feet `feet_height_m` above the ground and every
// rotor at `motor_speed`; a full pack.
void airframe_hold_in_air(AirframeState* state, double feet_height_m, double motor_speed);

// Advances the state by dt_s under the four motor commands (PWM units;
// values outside 0..255 are taken at the nearer end).
void airframe_step(AirframeState* state, const int32_t pwm[kAirframeMotors], double dt_s);

// What the sensor board senses now.
SensorInputs airframe_sensor_inputs(const AirframeState& state);
// Pitch theta, roll phi, yaw psi in rad.
void airframe_angles(const AirframeState& state, double angles[3]);
// Velocity in body axes, m/s.
void airframe_body_velocity(const AirframeState& state, double velocity[3]);
// The ultrasound's range to the ground in mm; 0 when it gets no echo.
double airframe_echo_mm(const AirframeState& state);
// The pack's voltage under the present load, mV.
uint32_t airframe_battery_mv(const AirframeState& state);
// A rotor's speed as its controller measures it: 0..255.
uint32_t airframe_motor_speed(const AirframeState& state, int motor);

}  // namespace sim
