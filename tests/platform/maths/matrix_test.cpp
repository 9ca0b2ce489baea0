/*
 * Checks 3x3 matrix, 3-vector, Euler-angle and eight-way direction routines against hand-worked
 * values and against rotations built separately from sines and cosines. Matrices are nine floats
 * in row-major order, and results are written through an output pointer. The axis rotations and
 * the product helper serve as the reference for the Euler tests, so a broken mat3_mul shows up
 * there too. Exact comparison is used where the arithmetic is exact or values are merely copied,
 * and tolerances where trigonometric rounding enters.
 */
#include "platform/maths/matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace {

using Mat3 = std::array<float, 9>;
using Vec3 = std::array<float, 3>;

constexpr float kPi = std::numbers::pi_v<float>;
constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The tolerance is absolute, which suits rotation elements since they lie within [-1, 1]. A
// reported element i is row i / 3, column i % 3.
void ExpectMatrixNear(const Mat3& actual, const Mat3& expected, float tolerance) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
  }
}

// Right-handed rotation of column vectors about x: a positive angle turns y towards z.
Mat3 Rx(float phi) {
  const float c = std::cos(phi);
  const float s = std::sin(phi);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
// A positive angle turns z towards x, which puts -sin(theta) at element 6. In Rz * Ry * Rx it
// stays there, because Rz leaves the bottom row alone and Rx the first column.
Mat3 Ry(float theta) {
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
Mat3 Rz(float psi) {
  const float c = std::cos(psi);
  const float s = std::sin(psi);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}
// The result goes to a fresh array, so the output never overlaps an operand here.
Mat3 Mul(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  mat3_mul(out.data(), a.data(), b.data());
  return out;
}

// The fields follow the argument order of the mat3_from_euler functions and the order in which the
// extractions return their angles.
struct EulerAngles {
  float theta;
  float phi;
  float psi;
};

// Non-trivial attitudes away from θ = ±π/2, with φ in (-π, π] and ψ in [0, 2π).
constexpr std::array<EulerAngles, 5> kAttitudes{{
    {0.3f, -0.5f, 1.0f},
    {-1.2f, 2.5f, 4.0f},
    {0.1f, 0.2f, 6.0f},
    {1.4f, -3.0f, 0.5f},
    {-0.05f, 0.02f, 3.1f},
}};

TEST(Mat3Products, MulMatchesAHandComputedProduct) {
  const Mat3 a{1, 2, 3, 4, 5, 6, 7, 8, 10};
  const Mat3 b{2, 0, 1, 1, 3, 0, 0, 1, 4};
  // The first element is 1*2 + 2*1 + 3*0 = 4. The swapped product starts with 2*1 + 0*4 + 1*7 = 9,
  // so the two checks together pin the operand order.
  EXPECT_EQ(Mul(a, b), (Mat3{4, 9, 13, 13, 21, 28, 22, 34, 47}));
  EXPECT_EQ(Mul(b, a), (Mat3{9, 12, 16, 13, 17, 21, 32, 37, 46}));
}

TEST(Mat3Products, MulVec3MatchesAHandComputedProduct) {
  const Mat3 m{1, 2, 3, 4, 5, 6, 7, 8, 10};
  const Vec3 v{1, -1, 2};
  Vec3 out{};
  mat3_mul_vec3(out.data(), m.data(), v.data());
  EXPECT_EQ(out, (Vec3{5, 11, 19}));
}

TEST(Mat3ElementWise, AddScaleAndTranspose) {
  const Mat3 a{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Mat3 b{9, 8, 7, 6, 5, 4, 3, 2, 1};
  Mat3 out{};
  mat3_add(out.data(), a.data(), b.data());
  EXPECT_EQ(out, (Mat3{10, 10, 10, 10, 10, 10, 10, 10, 10}));
  mat3_scale(out.data(), a.data(), -2.0f);
  EXPECT_EQ(out, (Mat3{-2, -4, -6, -8, -10, -12, -14, -16, -18}));
  mat3_transpose(out.data(), a.data());
  EXPECT_EQ(out, (Mat3{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

TEST(Mat3ElementWise, TransposeInPlace) {
  Mat3 m{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Source and destination are the same array. A plain element-by-element copy would store 4 at
  // index 1 and then read that 4 back for index 3, losing the 2.
  mat3_transpose(m.data(), m.data());
  EXPECT_EQ(m, (Mat3{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

TEST(Vec3Operations, CrossProducts) {
  struct Case {
    Vec3 a;
    Vec3 b;
    Vec3 expected;
  };
  constexpr std::array<Case, 4> kCases{{
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
  }};
  for (const auto& c : kCases) {
    Vec3 out{};
    vec3_cross(out.data(), c.a.data(), c.b.data());
    EXPECT_EQ(out, c.expected);
    // The estimator accumulates into one of the operands.
    Vec3 in_place = c.a;
    // All components must be computed before the first is stored. With a = (1, 2, 3) and b = (4,
    // 5, 6), storing x = -3 early would make y = 3*4 - (-3)*6 = 30 instead of 6.
    vec3_cross(in_place.data(), in_place.data(), c.b.data());
    EXPECT_EQ(in_place, c.expected);
  }
}

TEST(Vec3Operations, DotNormAddAndScale) {
  const Vec3 a{1, 2, 3};
  const Vec3 b{4, 5, 6};
  EXPECT_EQ(vec3_dot(a.data(), b.data()), 32.0f);
  const Vec3 v{2, -3, 6};
  EXPECT_EQ(vec3_norm(v.data()), 7.0f);
  Vec3 out{};
  vec3_add(out.data(), a.data(), b.data());
  EXPECT_EQ(out, (Vec3{5, 7, 9}));
  vec3_scale(out.data(), a.data(), 0.5f);
  EXPECT_EQ(out, (Vec3{0.5f, 1.0f, 1.5f}));
}

// The return value is 1 when the vector was scaled to unit length and 0 when it was too short, in
// which case it is overwritten with zeros. The cut lies between 1e-9, which is refused, and 1e-6,
// which still becomes a full unit vector.
TEST(Vec3Operations, NormaliseGivesUnitVectorOrZero) {
  struct Case {
    Vec3 v;
    int32_t result;
    Vec3 expected;
  };
  constexpr std::array<Case, 5> kCases{{
      {{0, 0, 1e-9f}, 0, {0, 0, 0}},
      {{0, 0, 0}, 0, {0, 0, 0}},
      {{3, 0, -4}, 1, {0.6f, 0, -0.8f}},
      {{1, 1e-9f, 0}, 1, {1, 0, 0}},  // a component below epsilon becomes 0
      {{0, 1e-6f, 0}, 1, {0, 1, 0}},
  }};
  for (const auto& c : kCases) {
    Vec3 v = c.v;
    EXPECT_EQ(vec3_normalise(v.data()), c.result) << c.v[0] << ", " << c.v[1] << ", " << c.v[2];
    for (int i = 0; i < 3; ++i) {
      // EXPECT_FLOAT_EQ allows 4 units in the last place, which next to 0 is practically nothing,
      // so a leftover of 1e-9 would fail.
      EXPECT_FLOAT_EQ(v[i], c.expected[i]) << "component " << i;
    }
  }
}

TEST(SkewMatrix, MultipliesAsCrossProductAndUnskewsBack) {
  const Vec3 v{0.5f, -2.0f, 3.0f};
  const Vec3 x{7.0f, 1.0f, -4.0f};
  Mat3 skew{};
  mat3_skew(skew.data(), v.data());
  Vec3 product{};
  mat3_mul_vec3(product.data(), skew.data(), x.data());
  Vec3 cross{};
  vec3_cross(cross.data(), v.data(), x.data());
  // Both routes give (5, 23, 14.5). The inputs are small multiples of one half, so no product or
  // sum is rounded and exact equality is fair.
  EXPECT_EQ(product, cross);
  Vec3 back{};
  mat3_unskew(back.data(), skew.data());
  EXPECT_EQ(back, v);
}

TEST(SmallRotation, LaysOutTheThreeAngles) {
  Mat3 out{};
  mat3_small_rotation(0.1f, 0.2f, 0.3f, out.data());
  // The arguments land unchanged at elements 5, 2 and 1 and negated at 7, 6 and 3. No sine or
  // cosine is applied, so the comparison can be exact.
  EXPECT_EQ(out, (Mat3{1, 0.3f, 0.2f, -0.3f, 1, 0.1f, -0.2f, -0.1f, 1}));
}

TEST(EulerZyx, ZeroAnglesGiveIdentityAndBack) {
  Mat3 m{};
  mat3_from_euler_zyx(0, 0, 0, m.data());
  EXPECT_EQ(m, kIdentity);
  // Starting from nines shows that all three angles are really written.
  Vec3 angles{9, 9, 9};
  mat3_to_euler(angles.data(), m.data());
  EXPECT_EQ(angles, (Vec3{0, 0, 0}));
}

TEST(EulerZyx, IsTheProductOfTheThreeAxisRotations) {
  for (const auto& e : kAttitudes) {
    SCOPED_TRACE(testing::Message() << e.theta << ", " << e.phi << ", " << e.psi);
    Mat3 m{};
    mat3_from_euler_zyx(e.theta, e.phi, e.psi, m.data());
    // Read from the right, a column vector is turned by phi about x, then theta about y, then psi
    // about z.
    ExpectMatrixNear(m, Mul(Mul(Rz(e.psi), Ry(e.theta)), Rx(e.phi)), 1e-6f);
  }
}

TEST(EulerExtraction, RecoversTheAnglesOfItsConstruction) {
  struct Convention {
    const char* name;
    void (*from_euler)(float theta, float phi, float psi, float* out);
    void (*to_euler)(float* angles, const float* m);
  };
  // The alternative extraction reads the columns in the order of the v2 layout.
  const std::array<Convention, 2> kConventions{{
      {"zyx", mat3_from_euler_zyx, mat3_to_euler},
      {"v2", mat3_from_euler_v2, mat3_to_euler_alt},
  }};
  for (const auto& convention : kConventions) {
    for (const auto& e : kAttitudes) {
      SCOPED_TRACE(testing::Message()
                   << convention.name << ": " << e.theta << ", " << e.phi << ", " << e.psi);
      Mat3 m{};
      convention.from_euler(e.theta, e.phi, e.psi, m.data());
      Vec3 angles{};
      convention.to_euler(angles.data(), m.data());
      // Angles can be compared directly because the attitudes already lie in the ranges the
      // extraction returns: psi = 4.0 leaves atan2 as about -2.283 and gets one turn added. The
      // tolerance is wider than for matrices, since at theta = 1.4 the cosine is only 0.17 and
      // recovering the angle magnifies rounding about six times.
      EXPECT_NEAR(angles[0], e.theta, 1e-5f);
      EXPECT_NEAR(angles[1], e.phi, 1e-5f);
      EXPECT_NEAR(angles[2], e.psi, 1e-5f);
    }
  }
}

TEST(EulerZyx, NegativeYawIsMovedIntoOneTurn) {
  // This is Rz(-π/2), with the sine of -1 at element 3. atan2 gives -π/2, and adding one turn
  // makes it 3π/2.
  const Mat3 rz_minus_quarter{0, 1, 0, -1, 0, 0, 0, 0, 1};
  Vec3 angles{};
  mat3_to_euler(angles.data(), rz_minus_quarter.data());
  EXPECT_FLOAT_EQ(angles[0], 0.0f);
  EXPECT_FLOAT_EQ(angles[1], 0.0f);
  EXPECT_FLOAT_EQ(angles[2], 3.0f * kPi / 2.0f);
}

TEST(EulerZyx, SineJustPastOneGivesARightAngleNotNan) {
  // Rounding in a chain of products can leave |m[6]| a little above 1.
  const Mat3 pitched{0, 0, 1, 0, 1, 0, -1.0000001f, 0, 0};
  Vec3 angles{};
  mat3_to_euler(angles.data(), pitched.data());
  EXPECT_FLOAT_EQ(angles[0], kPi / 2.0f);
  Vec3 alt{};
  // In the v2 layout the first rotation column comes last, so -sin(theta) sits at element 8, and a
  // value of +1 there means -π/2.
  const Mat3 flipped{0, 0, 0, 0, 0, 0, 0, 0, 1.0000001f};
  mat3_to_euler_alt(alt.data(), flipped.data());
  EXPECT_FLOAT_EQ(alt[0], -kPi / 2.0f);
}

TEST(EulerVariants, ZeroAnglesGivePermutedAxes) {
  Mat3 m{};
  mat3_from_euler_v2(0, 0, 0, m.data());
  EXPECT_EQ(m, (Mat3{0, 0, 1, 1, 0, 0, 0, 1, 0}));
  mat3_from_euler_v3(0, 0, 0, m.data());
  EXPECT_EQ(m, (Mat3{0, -1, 0, 1, 0, 0, 0, 0, 1}));
  mat3_from_euler_v4(0, 0, 0, m.data());
  EXPECT_EQ(m, (Mat3{0, -1, 0, 1, 0, 0, 0, 0, 1}));
  mat3_from_euler_v1(0, 0, 0, m.data());
  EXPECT_EQ(m, (Mat3{0, 1, 0, 0, 0, -1, -1, 0, 0}));
}

TEST(EulerVariants, AreTheZyxRotationTimesAFixedAxisChange) {
  // Multiplying by q from the right only reorders columns: columns 0, 1 and 2 of the result are
  // columns 1, 2 and 0 of r.
  const Mat3 q{0, 0, 1, 1, 0, 0, 0, 1, 0};
  for (const auto& e : kAttitudes) {
    SCOPED_TRACE(testing::Message() << e.theta << ", " << e.phi << ", " << e.psi);
    Mat3 r{};
    mat3_from_euler_zyx(e.theta, e.phi, e.psi, r.data());
    Mat3 m{};
    mat3_from_euler_v2(e.theta, e.phi, e.psi, m.data());
    ExpectMatrixNear(m, Mul(r, q), 1e-7f);
    mat3_from_euler_v3(e.theta, e.phi, e.psi, m.data());
    // The float nearest π/2 has a cosine of about -4e-8 rather than 0, so this product is not a
    // pure reordering and needs a wider tolerance than the one with q.
    ExpectMatrixNear(m, Mul(r, Rz(kPi / 2.0f)), 1e-6f);
    Mat3 v4{};
    mat3_from_euler_v4(e.theta, e.phi, e.psi, v4.data());
    // m still holds the v3 result, and v4 has to match it exactly, not just within a tolerance.
    EXPECT_EQ(v4, m);
  }
}

TEST(EulerVariants, V1IsARotation) {
  Mat3 m{};
  mat3_from_euler_v1(0.3f, -0.7f, 1.1f, m.data());
  Mat3 mt{};
  mat3_transpose(mt.data(), m.data());
  // This shows that the rows are orthonormal, but a reflection would pass as well; the cross
  // product below rules that out.
  ExpectMatrixNear(Mul(m, mt), kIdentity, 1e-6f);
  Vec3 row2{};
  vec3_cross(row2.data(), m.data(), m.data() + 3);  // row0 × row1 = row2 when det = +1
  // The rows are padded with zeros to nine elements so that the matrix helper can compare them.
  ExpectMatrixNear({row2[0], row2[1], row2[2], 0, 0, 0, 0, 0, 0},
                   {m[6], m[7], m[8], 0, 0, 0, 0, 0, 0}, 1e-6f);
}

// Sectors are π/4 wide and centred on the eight directions, so the borders lie at odd multiples of
// π/8. The cases straddle them: 0.39 and 0.40 around 0.3927, 1.17 and 1.19 around 1.1781.
TEST(Direction8, PicksTheSectorOfTheAngle) {
  struct Case {
    float angle;
    int32_t x;
    int32_t y;
  };
  constexpr std::array<Case, 16> kCases{{
      {0.0f, 1, 0},
      {0.39f, 1, 0},
      {0.40f, 1, 1},
      {kPi / 4, 1, 1},
      {1.17f, 1, 1},
      {1.19f, 0, 1},
      {kPi / 2, 0, 1},
      {1.97f, -1, 1},
      {3 * kPi / 4, -1, 1},
      {2.76f, -1, 0},
      {kPi, -1, 0},
      {-3 * kPi / 4, -1, -1},
      {-kPi / 2, 0, -1},
      {-kPi / 4, 1, -1},
      {-0.40f, 1, -1},
      {-0.39f, 1, 0},
  }};
  for (const auto& c : kCases) {
    // A length of 2 stays well above the threshold of 1, so every case must report a direction
    // with result 0.
    const std::array<float, 2> v{2.0f * std::cos(c.angle), 2.0f * std::sin(c.angle)};
    std::array<int32_t, 2> out{9, 9};
    EXPECT_EQ(vector2_direction8(v.data(), out.data(), 1.0f), 0) << c.angle;
    EXPECT_EQ(out, (std::array<int32_t, 2>{c.x, c.y})) << "angle " << c.angle;
  }
}

// The result is 1 only when the length is strictly below the threshold, and the output is then set
// to (0, 0) instead of keeping the nines. (3, 4) has length 5 and an angle of 0.927, inside the
// sector of (1, 1).
TEST(Direction8, ShorterThanThresholdGivesNoDirection) {
  struct Case {
    std::array<float, 2> v;
    float threshold;
    int32_t result;
    std::array<int32_t, 2> out;
  };
  constexpr std::array<Case, 4> kCases{{
      {{3.0f, 4.0f}, 5.1f, 1, {0, 0}},
      {{3.0f, 4.0f}, 5.0f, 0, {1, 1}},  // exactly at the threshold: a direction
      {{0.0f, 0.0f}, 0.0f, 0, {1, 0}},  // atan2(0, 0) is 0
      {{-0.1f, 0.0f}, 0.2f, 1, {0, 0}},
  }};
  for (const auto& c : kCases) {
    std::array<int32_t, 2> out{9, 9};
    EXPECT_EQ(vector2_direction8(c.v.data(), out.data(), c.threshold), c.result)
        << c.v[0] << ", " << c.v[1] << " / " << c.threshold;
    EXPECT_EQ(out, c.out) << c.v[0] << ", " << c.v[1] << " / " << c.threshold;
  }
}

}  // namespace
