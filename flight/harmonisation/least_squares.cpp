/*
 * Fits linear models by least squares in two independent ways. The batch solver finds the x that
 * minimises |b - A x| by Golub-Kahan bidiagonalisation, as in LSQR: it alternates products with A
 * and its transpose, refines x along one direction per iteration and never forms A^T A. One
 * template serves both float and double callers. The recursive update instead folds a single
 * measurement into existing parameters and their covariance. Matrices are stored row by row, and
 * no state is kept between calls.
 */
#include "flight/harmonisation/least_squares.h"

#include <cmath>
#include <cstddef>

#include "flight/harmonisation/os_buffer.h"

namespace {

using harmonisation::OsBuffer;

template <typename T>
T norm(const T* v, size_t count) {
  T sum = T(0);
  for (size_t i = 0; i < count; ++i) {
    sum += v[i] * v[i];
  }
  return std::sqrt(sum);
}

template <typename T>
void scale(T* v, size_t count, T factor) {
  for (size_t i = 0; i < count; ++i) {
    v[i] *= factor;
  }
}

// u := A v - alpha u (m values).
template <typename T>
void next_u(const T* a, const T* v, T alpha, T* u, size_t m, size_t n) {
  for (size_t r = 0; r < m; ++r) {
    T sum = T(0);
    for (size_t c = 0; c < n; ++c) {
      sum += a[r * n + c] * v[c];
    }
    u[r] = sum - alpha * u[r];
  }
}

// v := A^T u - beta v (n values), with t as scratch.
template <typename T>
void next_v(const T* a, const T* u, T beta, T* v, T* t, size_t m, size_t n) {
  for (size_t c = 0; c < n; ++c) {
    t[c] = T(0);
  }
  // Walks A in storage order and adds each row's share to all the sums, rather than striding down
  // the columns. The sums go to t because the old v is still needed for the beta term.
  for (size_t r = 0; r < m; ++r) {
    for (size_t c = 0; c < n; ++c) {
      t[c] += a[r * n + c] * u[r];
    }
  }
  for (size_t c = 0; c < n; ++c) {
    v[c] = t[c] - beta * v[c];
  }
}

// Returns -1 for bad arguments or a failed allocation, and 0 otherwise, also when the iterations
// run out before a stopping test is met. Once the arguments pass, x is zeroed, so a failed
// allocation leaves zeros in it.
template <typename T>
int solve(int32_t m_rows, int32_t n_columns, const T* a, const T* b, T* x) {
  if (m_rows <= 0 || n_columns <= 0 || a == nullptr || b == nullptr || x == nullptr) {
    return -1;
  }
  const size_t m = static_cast<size_t>(m_rows);
  const size_t n = static_cast<size_t>(n_columns);
  for (size_t c = 0; c < n; ++c) {
    x[c] = T(0);
  }
  OsBuffer<T> u(m);
  OsBuffer<T> v(n);
  OsBuffer<T> w(n);
  OsBuffer<T> t(n);
  OsBuffer<T> step(n);
  if (u.get() == nullptr || v.get() == nullptr || w.get() == nullptr || t.get() == nullptr ||
      step.get() == nullptr) {
    return -1;
  }
  const T tolerance = static_cast<T>(kLsqTolerance);

  for (size_t r = 0; r < m; ++r) {
    u[r] = b[r];
  }
  // Start of the bidiagonalisation: b = beta·u and A^T u = alpha·v, with u and v of unit length. A
  // zero length is left unscaled to avoid dividing by it.
  T beta = norm(u.get(), m);
  const T b_norm = beta;
  if (beta > T(0)) {
    scale(u.get(), m, T(1) / beta);
  }
  next_v(a, u.get(), T(0), v.get(), t.get(), m, n);
  T alpha = norm(v.get(), n);
  if (alpha > T(0)) {
    scale(v.get(), n, T(1) / alpha);
  }
  if (beta == T(0) || alpha == T(0)) {
    // b is zero or orthogonal to the range of A: x = 0 is the answer.
    return 0;
  }
  for (size_t c = 0; c < n; ++c) {
    w[c] = v[c];
  }
  // phi_bar carries the residual norm, which is |b| while x is 0; rho_bar is the diagonal entry
  // still to be rotated.
  T phi_bar = beta;
  T rho_bar = alpha;
  T a_norm_squared = alpha * alpha;

  for (int32_t iteration = 0; iteration < kLsqMaxIterations; ++iteration) {
    next_u(a, v.get(), alpha, u.get(), m, n);
    beta = norm(u.get(), m);
    if (beta > T(0)) {
      scale(u.get(), m, T(1) / beta);
    }
    next_v(a, u.get(), beta, v.get(), t.get(), m, n);
    alpha = norm(v.get(), n);
    if (alpha > T(0)) {
      scale(v.get(), n, T(1) / alpha);
    }
    // Adds up the squares of the bidiagonal entries, a running estimate of the squared Frobenius
    // norm of A used by the stopping test.
    a_norm_squared += alpha * alpha + beta * beta;

    // Plane rotation that removes beta from the lower bidiagonal.
    const T rho = std::sqrt(rho_bar * rho_bar + beta * beta);
    if (rho == T(0)) {
      break;
    }
    const T cs = rho_bar / rho;
    const T sn = beta / rho;
    const T theta = sn * alpha;
    rho_bar = -cs * alpha;
    const T phi = cs * phi_bar;
    phi_bar = sn * phi_bar;

    // For A = [2] and b = [6], beta is 6 and alpha 2 at the start; the first pass gives rho = 2,
    // phi = 6 and t1 = 3, so x becomes 3 with residual 0.
    const T t1 = phi / rho;
    const T t2 = -theta / rho;
    bool changes = false;
    for (size_t c = 0; c < n; ++c) {
      step[c] = x[c] + t1 * w[c];
      changes = changes || step[c] != x[c];
    }
    // The step is too small to alter any entry of x at this precision, so further passes would
    // gain nothing.
    if (!changes) {
      break;
    }
    for (size_t c = 0; c < n; ++c) {
      x[c] = step[c];
      w[c] = v[c] + t2 * w[c];
    }

    const T r_norm = phi_bar;                          // |b - A x|
    const T ar_norm = phi_bar * alpha * std::abs(cs);  // |A^T (b - A x)|
    const T a_norm = std::sqrt(a_norm_squared);
    // The first test accepts a residual nearly orthogonal to the columns of A, the best fit when
    // no exact solution exists; the second accepts one small against b. Both use <= so that a
    // residual of exactly 0 stops the loop.
    if (ar_norm <= tolerance * a_norm * r_norm || r_norm <= tolerance * b_norm) {
      break;
    }
  }
  return 0;
}

}  // namespace

int lsq_solve(int32_t m, int32_t n, const float* a, const float* b, float* x) {
  return solve(m, n, a, b, x);
}

int lsq_solve_double(int32_t m, int32_t n, const double* a, const double* b, double* x) {
  return solve(m, n, a, b, x);
}

// Takes one measurement of k outputs: phi has n values, theta is n x k and p is n x n. theta and p
// are updated in place, and y comes back holding the prediction errors. With p = 1, phi = 1, theta
// = 0 and y = 4, the gain is 0.5, theta becomes 2 and p 0.5.
int rls_update(int32_t n_parameters, int32_t k_outputs, const double* phi, double* y, double* theta,
               double* p) {
  if (n_parameters <= 0 || k_outputs <= 0 || phi == nullptr || y == nullptr || theta == nullptr ||
      p == nullptr) {
    return -1;
  }
  const size_t n = static_cast<size_t>(n_parameters);
  const size_t k = static_cast<size_t>(k_outputs);
  OsBuffer<double> g(n);
  OsBuffer<double> phi_p(n);
  if (g.get() == nullptr || phi_p.get() == nullptr) {
    return -1;
  }
  // g := P phi / (1 + phi^T P phi).
  double v = 1.0;
  for (size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      sum += p[i * n + j] * phi[j];
    }
    g[i] = sum;
    v += phi[i] * sum;
  }
  // The divisor is at least 1 as long as P is positive semidefinite.
  for (size_t i = 0; i < n; ++i) {
    g[i] /= v;
  }
  // The errors of all outputs are taken against the old theta, before the loop below changes it.
  for (size_t j = 0; j < k; ++j) {
    double predicted = 0.0;
    for (size_t i = 0; i < n; ++i) {
      predicted += phi[i] * theta[i * k + j];
    }
    y[j] -= predicted;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < k; ++j) {
      theta[i * k + j] += g[i] * y[j];
    }
  }
  // P := P - g (phi^T P).
  for (size_t j = 0; j < n; ++j) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      sum += phi[i] * p[i * n + j];
    }
    phi_p[j] = sum;
  }
  // phi_p had to be completed first, since this loop overwrites the P it was computed from.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      p[i * n + j] -= g[i] * phi_p[j];
    }
  }
  return 0;
}
