// Least-squares tools of the harmonisation: an iterative solver of A x ~ b
// (Golub-Kahan bidiagonalisation with plane rotations) in single and double
// precision, and one step of a recursive least-squares estimator.
#pragma once

#include <cstdint>

// Matrices are row-major. The solvers run at most this many bidiagonalisation
// steps, which is exact for the two unknowns the harmonisation solves for.
inline constexpr int32_t kLsqMaxIterations = 4;
inline constexpr double kLsqTolerance = 1e-6;

// x (n values) := the least-squares solution of A x ~ b with A m x n and b m
// values. 0, or -1 for an empty problem or when the work vectors cannot be
// allocated (x is then 0).
int lsq_solve(int32_t m, int32_t n, const float* a, const float* b, float* x);
int lsq_solve_double(int32_t m, int32_t n, const double* a, const double* b, double* x);

// One recursive least-squares step without forgetting, for n parameters and k
// outputs: regressor phi (n), outputs y (k, replaced by the errors before the
// update), parameters theta (n x k), covariance p (n x n). 0, or -1 for empty
// sizes or when the work vectors cannot be allocated (nothing changes).
int rls_update(int32_t n, int32_t k, const double* phi, double* y, double* theta, double* p);
