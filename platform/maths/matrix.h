// 3-vectors and 3×3 matrices of 32-bit floats for the attitude estimator, the
// harmonisation and the vision code. A matrix is nine floats row by row
// (m[3·row + column]); a vector is three consecutive floats.
//
// The board has no FPU, so products are written out element by element and
// each element is stored as soon as it is computed: the output of mat3_mul
// and mat3_mul_vec3 must not be one of their inputs. The element-wise
// operations, the transpose and the cross product accept an output that is
// also one of their inputs.
#pragma once

#include <cstdint>

void mat3_mul(float* out, const float* a, const float* b);       // out = a·b
void mat3_add(float* out, const float* a, const float* b);       // out = a + b
void mat3_mul_vec3(float* out, const float* m, const float* v);  // out = m·v
void mat3_transpose(float* out, const float* m);                 // out = mᵀ
void mat3_scale(float* out, const float* m, float s);            // out = s·m

void vec3_cross(float* out, const float* a, const float* b);  // out = a × b
float vec3_dot(const float* a, const float* b);
void vec3_add(float* out, const float* a, const float* b);
void vec3_scale(float* out, const float* v, float s);
float vec3_norm(const float* v);
// Scales v to unit length and returns 1, each component below float epsilon
// set to 0; when the norm itself is below float epsilon, v becomes 0 and the
// result is 0.
int32_t vec3_normalise(float* v);

// out = [0, -v2, v1; v2, 0, -v0; -v1, v0, 0], so that out·x = v × x.
void mat3_skew(float* out, const float* v);
// out = (m[7], m[2], m[3]), the vector of a skew matrix.
void mat3_unskew(float* out, const float* m);

// First-order rotation for small angles a, b, c:
// out = [1, c, b; -c, 1, a; -b, -a, 1].
void mat3_small_rotation(float a, float b, float c, float* out);

// The angles of m = Rz(ψ)·Ry(θ)·Rx(φ), stored as (θ, φ, ψ) with ψ in [0, 2π).
void mat3_to_euler(float* angles, const float* m);
// The angles (asin(-m[8]), atan2(m[6], m[7]), atan2(m[5], m[2])), the last
// in [0, 2π).
void mat3_to_euler_alt(float* angles, const float* m);

// out = Rz(ψ)·Ry(θ)·Rx(φ).
void mat3_from_euler_zyx(float theta, float phi, float psi, float* out);
// R·Q with R = Rz(ψ)·Ry(θ)·Rx(φ): row i is (r[i][1], r[i][2], r[i][0]).
void mat3_from_euler_v2(float theta, float phi, float psi, float* out);
// R·Rz(π/2) with R = Rz(ψ)·Ry(θ)·Rx(φ): row i is (r[i][1], -r[i][0],
// r[i][2]). v4 is the same operation under a second name.
void mat3_from_euler_v3(float theta, float phi, float psi, float* out);
void mat3_from_euler_v4(float theta, float phi, float psi, float* out);
// A rotation of three angles in another convention; its last row is
// (-ca·cb, -sa, -ca·sb) with ca = cos a, sa = sin a and so on.
void mat3_from_euler_v1(float a, float b, float c, float* out);

// One of eight compass directions of v, each component of out -1, 0 or 1.
// When v is shorter than threshold out = (0, 0) and the result is 1;
// otherwise the result is 0.
int32_t vector2_direction8(const float* v, int32_t* out, float threshold);
