// Attitude estimation on the static quaternion, and the quaternion algebra it
// needs. Single precision but for atan2 and the cheap accelerometer-angle
// polynomial: the board has no FPU.
#include "flight/estimation/attitude.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "flight/estimation/estimation.h"
#include "flight/navdata/navdata.h"
#include "platform/maths/matrix.h"
#include "platform/maths/scalar_maths.h"

// Fuses gyro rates with accelerometer readings into pitch, roll and yaw. The attitude lives in
// this quaternion, scalar part first, which each update step turns a little further.
// est_init_attitude takes the first angles from the accelerometers alone and loads the filter
// gains and step length, so it has to run before est_update_attitude, which refills only the
// sensor readings. The update passes the block to quat_integrate_attitude, which corrects the
// rates by the gravity error, advances the quaternion and derives the angles and matrices from it.
float est_attitude_quaternion[4] = {1.0f, 0.0f, 0.0f, 0.0f};

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// The accelerometer angles of a lying aircraft blow the cheap polynomial up
// far beyond any angle: the navdata word saturates instead of overflowing.
int32_t millidegrees(float radians) {
  constexpr float kInt32Limit = 2147483648.0f;  // 2^31
  const float value = radians * kRadToMillidegrees;
  // NaN fails both range comparisons below and converting it to an integer is undefined, so it is
  // caught first.
  if (std::isnan(value)) {
    return 0;
  }
  // The largest int32 has no exact float and would round up to 2^31, so equality must saturate
  // too. Exactly -2^31 does fit, hence the strict comparison on the negative side.
  if (value >= kInt32Limit) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value < -kInt32Limit) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

// Pitch and roll from the accelerations alone (mg), then to the navdata.
void accelerometer_angles(attitude_state_t* attitude, const float* a) {
  float phi = approx_atan_ratio(-a[1], -a[2]);
  // Upside down: the roll lies beyond a quarter turn.
  if (a[2] >= 0.0f) {
    // With a = (0, -100, 1000) the quotient is -0.1, about -0.1 rad; adding pi gives a roll near
    // 3.04. The sign of a[1] picks the side, which keeps the result within plus or minus pi.
    phi += a[1] < 0.0f ? kPi : -kPi;
  }
  attitude->phi_acc = phi;
  // Dividing -a[2] by cos(phi) gives the length of gravity's y-z part, so pitch stays right when
  // the aircraft is rolled. Roll must therefore be known first.
  attitude->theta_acc = approx_atan_ratio(a[0] * approx_cos(phi), -a[2]);
  attitude->psi_acc = 0.0f;
  navdata_set_acc_angles(millidegrees(attitude->theta_acc), millidegrees(attitude->phi_acc));
}

// The rotation of roll and pitch with yaw 0.
void roll_pitch_matrix(float theta, float phi, float* out) {
  const float st = std::sin(theta);
  const float ct = std::cos(theta);
  const float sp = std::sin(phi);
  const float cp = std::cos(phi);
  out[0] = ct;
  out[1] = st * sp;
  out[2] = cp * st;
  out[3] = 0.0f;
  out[4] = cp;
  out[5] = -sp;
  out[6] = -st;
  out[7] = ct * sp;
  out[8] = ct * cp;
}

}  // namespace

void quat_conjugate(float* out, const float* q) {
  out[0] = q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = -q[3];
}

float quat_norm(const float* q) {
  return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
}

void quat_scale(float* out, const float* q, float s) {
  for (int k = 0; k < 4; ++k) {
    out[k] = q[k] * s;
  }
}

void quat_add(float* out, const float* p, const float* q) {
  for (int k = 0; k < 4; ++k) {
    out[k] = p[k] + q[k];
  }
}

// Hamilton product, so the order of the factors matters. out must not overlap p or q, since out[0]
// is written before the scalar parts are read for the last time.
void quat_multiply(float* out, const float* p, const float* q) {
  const float* pv = p + 1;
  const float* qv = q + 1;
  float cross[3];
  vec3_cross(cross, pv, qv);
  out[0] = p[0] * q[0] - vec3_dot(pv, qv);
  for (int k = 0; k < 3; ++k) {
    out[k + 1] = cross[k] + p[0] * qv[k] + q[0] * pv[k];
  }
}

int32_t quat_normalise(float* q) {
  const float n = quat_norm(q);
  // A length too small to divide by yields an all-zero quaternion and the result 0 instead of
  // infinities.
  if (float_is_small(n) != 0) {
    std::memset(q, 0, 4 * sizeof(float));
    return 0;
  }
  for (int k = 0; k < 4; ++k) {
    q[k] = float_zero_if_small(q[k] / n);
  }
  return 1;
}

// Row-major rotation from body to earth axes; the formulas hold only for a unit quaternion.
void quat_to_matrix(float* out, const float* q) {
  const float w = q[0];
  const float x = q[1];
  const float y = q[2];
  const float z = q[3];
  out[0] = 1.0f - 2.0f * y * y - 2.0f * z * z;
  out[1] = 2.0f * x * y - 2.0f * w * z;
  out[2] = 2.0f * x * z + 2.0f * w * y;
  out[3] = 2.0f * x * y + 2.0f * w * z;
  out[4] = 1.0f - 2.0f * x * x - 2.0f * z * z;
  out[5] = 2.0f * y * z - 2.0f * w * x;
  out[6] = 2.0f * x * z - 2.0f * w * y;
  out[7] = 2.0f * y * z + 2.0f * w * x;
  out[8] = 1.0f - 2.0f * x * x - 2.0f * y * y;
}

// Writes roll, pitch, yaw in that order, in radians, and expects a unit quaternion.
void quat_to_euler(float* out, const float* q) {
  const float w = q[0];
  const float x = q[1];
  const float y = q[2];
  const float z = q[3];
  out[0] = static_cast<float>(std::atan2(static_cast<double>(2.0f * (y * z + w * x)),
                                         static_cast<double>(1.0f - 2.0f * (x * x + y * y))));
  // Rounding can carry the sine of a vertical pitch past 1, and asin of that
  // is NaN, which no tilt limit would catch.
  const float sine = std::fmax(-1.0f, std::fmin(1.0f, 2.0f * (w * y - x * z)));
  out[1] = std::asin(sine);
  out[2] = static_cast<float>(std::atan2(static_cast<double>(2.0f * (x * y + w * z)),
                                         static_cast<double>(1.0f - 2.0f * (y * y + z * z))));
}

// Takes pitch before roll, the reverse of the order quat_to_euler writes.
void quat_matrix_from_angles(float pitch, float roll, float* out) {
  roll_pitch_matrix(pitch, roll, out);
}

void quat_integrate_attitude(float* euler_out, attitude_filter_block_t* block, float* matrix_out) {
  float* q = est_attitude_quaternion;
  // The earth's up (0, 0, -1) seen from the body.
  constexpr float kEarthUp[4] = {0.0f, 0.0f, 0.0f, -1.0f};
  float conjugate[4];
  float half[4];
  float predicted[4];
  // Conjugate times vector times quaternion turns an earth vector into body axes; swapping the two
  // outer factors would turn it the other way.
  quat_conjugate(conjugate, q);
  quat_multiply(half, conjugate, kEarthUp);
  quat_multiply(predicted, half, q);

  float error[3];
  // The cross product is zero when measured and predicted directions agree. Level with acc_g =
  // (0.1, 0, -1) against a prediction of (0, 0, -1), it is (0, 0.1, 0), a push towards positive
  // pitch. Its z part is then zero, so gravity does not correct yaw in level flight.
  vec3_cross(error, block->acc_g, predicted + 1);
  for (int k = 0; k < 3; ++k) {
    // The bias is subtracted from the gyro below, so lowering it pushes the rate the same way as
    // the kp term. It carries over between steps and removes a lasting gyro offset.
    block->bias[k] -= block->ki * block->dt * error[k];
  }
  float omega[4] = {0.0f};
  for (int k = 0; k < 3; ++k) {
    // A quaternion changes at half the body rate, hence the factor 0.5.
    omega[k + 1] = (block->gyro[k] - block->bias[k] + block->kp * error[k]) * 0.5f;
  }
  const float n = quat_norm(omega);
  // n is half the turn rate, so sin(n * dt) is the sine of half the angle turned in this step. As
  // n goes to zero the quotient tends to dt, which replaces the division by zero.
  const float s = float_is_small(n) != 0 ? block->dt : std::sin(n * block->dt) / n;
  float dq[4];
  quat_scale(dq, omega, s);
  // Set after the scaling, which left a zero here. One stands in for the cosine of the small half
  // angle, and the normalisation below removes the extra length.
  dq[0] = 1.0f;
  float next[4];
  // The step multiplies on the right because the rates are measured in body axes.
  quat_multiply(next, q, dq);
  std::memcpy(q, next, sizeof next);
  quat_normalise(q);

  quat_to_euler(euler_out, q);
  // The caller gets the matrix without yaw, while the navdata get the full rotation.
  roll_pitch_matrix(euler_out[1], euler_out[0], matrix_out);
  float rotation[9];
  quat_to_matrix(rotation, q);
  navdata_set_attitude_matrix(rotation);
}

int32_t est_init_attitude(attitude_state_t* attitude, const float* accs, const float* rates) {
  *attitude = attitude_state_t{};
  accelerometer_angles(attitude, accs);
  attitude->theta = attitude->theta_acc;
  attitude->phi = attitude->phi_acc;
  attitude->psi = 0.0f;
  const float st = std::sin(attitude->theta_acc);
  const float ct = std::cos(attitude->theta_acc);
  const float sp = std::sin(attitude->phi_acc);
  const float cp = std::cos(attitude->phi_acc);
  attitude->cos_phi_cos_theta = cp * ct;
  attitude->cos_theta_sin_phi = ct * sp;
  attitude->cos_phi_sin_theta = cp * st;
  attitude->minus_sin_theta_sin_phi = -st * sp;
  roll_pitch_matrix(attitude->theta_acc, attitude->phi_acc, attitude->initial_matrix);
  attitude_filter_block_t& block = attitude->block;
  for (int k = 0; k < 3; ++k) {
    block.acc_g[k] = accs[k] * kGPerMg;
    block.gyro[k] = rates[k];
  }
  block.kp = kAttitudeKp;
  block.ki = kAttitudeKi;
  block.dt = kEstStepSeconds;
  return 0;
}

int32_t est_update_attitude(attitude_state_t* attitude, const float* accs, const float* rates,
                            float* matrix_out, const float* trims) {
  // These angles use the untrimmed readings and do not enter the filter; the trims are subtracted
  // in mg, before the conversion to g.
  accelerometer_angles(attitude, accs);
  attitude_filter_block_t& block = attitude->block;
  // z carries gravity and is never trimmed.
  block.acc_g[0] = (accs[0] - trims[0]) * kGPerMg;
  block.acc_g[1] = (accs[1] - trims[1]) * kGPerMg;
  block.acc_g[2] = accs[2] * kGPerMg;
  for (int k = 0; k < 3; ++k) {
    block.gyro[k] = rates[k];
  }
  float euler[3];
  quat_integrate_attitude(euler, &block, matrix_out);
  attitude->theta = euler[1];
  attitude->phi = euler[0];
  attitude->psi = euler[2];
  const est_links_t* links = est_links();
  // The hook is optional and runs after the new angles are stored, so it receives this step's
  // pitch.
  if (links->attitude_hook != nullptr) {
    links->attitude_hook(attitude->theta);
  }
  return 0;
}
