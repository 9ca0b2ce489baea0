/*
 * Provides 3x3 matrix, 3-vector and Euler angle arithmetic on plain float arrays owned by the
 * caller. Matrices are row-major: row r, column c is at index 3 * r + c. The Euler builders are
 * column rearrangements of one Rz·Ry·Rx product, and the two extractors read the angles back from
 * two of those layouts. No state is kept between calls; what matters to callers is whether an
 * output may overlap an input, which differs by function.
 */
#include "platform/maths/matrix.h"

#include <algorithm>
#include <cmath>

#include "platform/maths/scalar_maths.h"

namespace {

constexpr float kTwoPi = 6.2831855f;

// Sector edges of the eight directions: π/8, 3π/8, 5π/8 and 7π/8.
constexpr float kEdgeEighthPi = 0.3926991f;
constexpr float kEdgeThreeEighthsPi = 1.1780972f;
constexpr float kEdgeFiveEighthsPi = 1.9634955f;
constexpr float kEdgeSevenEighthsPi = 2.7488937f;

// A rotation matrix that went through a few products can carry |sin| a few
// ulps above 1, where asin has no value.
float asin_of_sine(float s) {
  return std::asin(std::clamp(s, -1.0f, 1.0f));
}

// atan2 gives at most half a turn either way, so a single addition is enough: -π/2 becomes 3π/2.
float wrap_to_turn(float angle) {
  return angle < 0.0f ? angle + kTwoPi : angle;
}

// angles = (asin(-m[kSine]), atan2(m[kY1], m[kX1]), atan2(m[kY2], m[kX2])),
// the last moved into [0, 2π).
template <int kSine, int kY1, int kX1, int kY2, int kX2>
void extract_angles(float* angles, const float* m) {
  // All three angles are computed before the first store, so angles may overlap m.
  const float first = asin_of_sine(-m[kSine]);
  const float second = std::atan2(m[kY1], m[kX1]);
  const float third = wrap_to_turn(std::atan2(m[kY2], m[kX2]));
  angles[0] = first;
  angles[1] = second;
  angles[2] = third;
}

struct SineCosine {
  float s;
  float c;
};

SineCosine sine_cosine(float angle) {
  return {std::sin(angle), std::cos(angle)};
}

// Writes Rz(ψ)·Ry(θ)·Rx(φ) with its column 0 stored at column kCol0 (negated
// when kNegateCol0), column 1 at kCol1 and column 2 at kCol2, so the variant
// layouts need no second matrix.
template <int kCol0, int kCol1, int kCol2, bool kNegateCol0>
void store_euler_zyx(float theta, float phi, float psi, float* out) {
  // The second letter names the angle: t for theta, p for phi, s for psi.
  const auto [st, ct] = sine_cosine(theta);
  const auto [sp, cp] = sine_cosine(phi);
  const auto [ss, cs] = sine_cosine(psi);

  const float r00 = cs * ct;
  const float r10 = ss * ct;
  const float r20 = -st;
  out[0 + kCol0] = kNegateCol0 ? -r00 : r00;
  out[0 + kCol1] = -ss * cp + cs * st * sp;
  out[0 + kCol2] = ss * sp + cp * cs * st;
  out[3 + kCol0] = kNegateCol0 ? -r10 : r10;
  out[3 + kCol1] = cs * cp + ss * st * sp;
  out[3 + kCol2] = -cs * sp + cp * ss * st;
  out[6 + kCol0] = kNegateCol0 ? -r20 : r20;
  out[6 + kCol1] = ct * sp;
  out[6 + kCol2] = ct * cp;
}

}  // namespace

// out must not overlap a or b: out[0] is written before a[0] is read again for out[1], and b[0] is
// still needed for out[3].
void mat3_mul(float* out, const float* a, const float* b) {
  out[0] = a[0] * b[0] + a[1] * b[3] + a[2] * b[6];
  out[1] = a[0] * b[1] + a[1] * b[4] + a[2] * b[7];
  out[2] = a[0] * b[2] + a[1] * b[5] + a[2] * b[8];
  out[3] = a[3] * b[0] + a[4] * b[3] + a[5] * b[6];
  out[4] = a[3] * b[1] + a[4] * b[4] + a[5] * b[7];
  out[5] = a[3] * b[2] + a[4] * b[5] + a[5] * b[8];
  out[6] = a[6] * b[0] + a[7] * b[3] + a[8] * b[6];
  out[7] = a[6] * b[1] + a[7] * b[4] + a[8] * b[7];
  out[8] = a[6] * b[2] + a[7] * b[5] + a[8] * b[8];
}

void mat3_add(float* out, const float* a, const float* b) {
  out[0] = a[0] + b[0];
  out[1] = a[1] + b[1];
  out[2] = a[2] + b[2];
  out[3] = a[3] + b[3];
  out[4] = a[4] + b[4];
  out[5] = a[5] + b[5];
  out[6] = a[6] + b[6];
  out[7] = a[7] + b[7];
  out[8] = a[8] + b[8];
}

// out must not be v, because v[0] is read again after out[0] is written.
void mat3_mul_vec3(float* out, const float* m, const float* v) {
  out[0] = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
  out[1] = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
  out[2] = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
}

void mat3_transpose(float* out, const float* m) {
  // Keeping the three upper elements first lets out be m itself.
  const float m01 = m[1];
  const float m02 = m[2];
  const float m12 = m[5];
  out[0] = m[0];
  out[1] = m[3];
  out[2] = m[6];
  out[3] = m01;
  out[4] = m[4];
  out[5] = m[7];
  out[6] = m02;
  out[7] = m12;
  out[8] = m[8];
}

void mat3_scale(float* out, const float* m, float s) {
  out[0] = s * m[0];
  out[1] = s * m[1];
  out[2] = s * m[2];
  out[3] = s * m[3];
  out[4] = s * m[4];
  out[5] = s * m[5];
  out[6] = s * m[6];
  out[7] = s * m[7];
  out[8] = s * m[8];
}

// The temporaries let out be a or b.
void vec3_cross(float* out, const float* a, const float* b) {
  const float x = a[1] * b[2] - a[2] * b[1];
  const float y = a[2] * b[0] - a[0] * b[2];
  const float z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

float vec3_dot(const float* a, const float* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void vec3_add(float* out, const float* a, const float* b) {
  out[0] = a[0] + b[0];
  out[1] = a[1] + b[1];
  out[2] = a[2] + b[2];
}

void vec3_scale(float* out, const float* v, float s) {
  out[0] = s * v[0];
  out[1] = s * v[1];
  out[2] = s * v[2];
}

float vec3_norm(const float* v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Works in place and returns 1, or returns 0 with v cleared when its length is below float
// epsilon, so that no division by a near-zero norm takes place.
int32_t vec3_normalise(float* v) {
  const float norm = vec3_norm(v);
  if (norm < kFloatEpsilon) {
    v[0] = 0.0f;
    v[1] = 0.0f;
    v[2] = 0.0f;
    return 0;
  }
  v[0] = float_zero_if_small(v[0] / norm);
  v[1] = float_zero_if_small(v[1] / norm);
  v[2] = float_zero_if_small(v[2] / norm);
  return 1;
}

// Builds the matrix whose product with a vector u is the cross product v × u. out must not overlap
// v.
void mat3_skew(float* out, const float* v) {
  out[0] = 0.0f;
  out[1] = -v[2];
  out[2] = v[1];
  out[3] = v[2];
  out[4] = 0.0f;
  out[5] = -v[0];
  out[6] = -v[1];
  out[7] = v[0];
  out[8] = 0.0f;
}

// Inverse of mat3_skew. It reads just one element of each opposite pair and does not check that
// the other is its negative.
void mat3_unskew(float* out, const float* m) {
  out[0] = m[7];
  out[1] = m[2];
  out[2] = m[3];
}

// Identity plus the skew matrix of (-a, b, -c), a first-order rotation without sines. It is only
// nearly orthogonal: with c = 0.1 and a = b = 0, the first column has length of about 1.005.
void mat3_small_rotation(float a, float b, float c, float* out) {
  out[0] = 1.0f;
  out[1] = c;
  out[2] = b;
  out[3] = -c;
  out[4] = 1.0f;
  out[5] = a;
  out[6] = -b;
  out[7] = -a;
  out[8] = 1.0f;
}

// Recovers theta, phi and psi, in that order, from the layout of mat3_from_euler_zyx, for theta
// between -π/2 and π/2. At either limit cos(theta) vanishes, both atan2 calls get arguments near
// zero, and phi and psi are no longer separately determined.
void mat3_to_euler(float* angles, const float* m) {
  extract_angles<6, 7, 8, 3, 0>(angles, m);
}

// The same recovery for the column order of mat3_from_euler_v2, where the negated sine of theta
// sits at index 8.
void mat3_to_euler_alt(float* angles, const float* m) {
  extract_angles<8, 6, 7, 5, 2>(angles, m);
}

void mat3_from_euler_zyx(float theta, float phi, float psi, float* out) {
  store_euler_zyx<0, 1, 2, false>(theta, phi, psi, out);
}

// The columns are permuted cyclically, which keeps the determinant at +1, so the result is still a
// rotation.
void mat3_from_euler_v2(float theta, float phi, float psi, float* out) {
  store_euler_zyx<2, 0, 1, false>(theta, phi, psi, out);
}

// Swapping two columns flips the determinant's sign and negating one flips it back, so this too is
// a rotation. mat3_from_euler_v4 gives the same matrix.
void mat3_from_euler_v3(float theta, float phi, float psi, float* out) {
  store_euler_zyx<1, 0, 2, true>(theta, phi, psi, out);
}

void mat3_from_euler_v4(float theta, float phi, float psi, float* out) {
  store_euler_zyx<1, 0, 2, true>(theta, phi, psi, out);
}

// Equals the Rz(c)·Ry(a)·Rx(b) product with its column 0 stored at column 1, column 1 negated at
// column 2 and column 2 negated at column 0. store_euler_zyx can negate only column 0, so the
// terms are written out here.
void mat3_from_euler_v1(float a, float b, float c, float* out) {
  const auto [sa, ca] = sine_cosine(a);
  const auto [sb, cb] = sine_cosine(b);
  const auto [sc, cc] = sine_cosine(c);
  out[0] = -(sc * sb + cb * cc * sa);
  out[1] = cc * ca;
  out[2] = sc * cb - cc * sa * sb;
  out[3] = cc * sb - cb * sc * sa;
  out[4] = sc * ca;
  out[5] = -(cc * cb + sc * sa * sb);
  out[6] = -ca * cb;
  out[7] = -sa;
  out[8] = -ca * sb;
}

// Rounds a vector to one of eight directions, each component of out being -1, 0 or 1. Returns 1
// with out zeroed when v is shorter than threshold, else 0. With threshold 0 a zero vector passes
// the test, and its angle of 0 gives (1, 0).
int32_t vector2_direction8(const float* v, int32_t* out, float threshold) {
  if (threshold * threshold > v[0] * v[0] + v[1] * v[1]) {
    out[0] = 0;
    out[1] = 0;
    return 1;
  }
  const float alpha = std::atan2(v[1], v[0]);
  // The x and y ranges overlap, which produces the diagonals: (1, 1) has angle 0.785, inside both
  // positive ranges, and gives (1, 1), while (0, 2) has 1.571, between the x edges 1.178 and
  // 1.963, and gives (0, 1).
  if (alpha >= -kEdgeThreeEighthsPi && alpha <= kEdgeThreeEighthsPi) {
    out[0] = 1;
  } else if (alpha <= -kEdgeFiveEighthsPi || alpha >= kEdgeFiveEighthsPi) {
    out[0] = -1;
  } else {
    out[0] = 0;
  }
  if (alpha >= kEdgeEighthPi && alpha <= kEdgeSevenEighthsPi) {
    out[1] = 1;
  } else if (alpha >= -kEdgeSevenEighthsPi && alpha <= -kEdgeEighthPi) {
    out[1] = -1;
  } else {
    out[1] = 0;
  }
  return 0;
}
