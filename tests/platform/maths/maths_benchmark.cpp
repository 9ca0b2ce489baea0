/*
 * Times a recursive filter step, a 3x3 product, a rotation built from Euler angles and a
 * bit-difference count. Inputs pass through DoNotOptimize inside the loops, so the compiler has to
 * treat them as unknown and cannot fold a call into a constant. Matrix results are written through
 * a pointer, and ClobberMemory keeps those writes from being dropped.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "platform/maths/filters.h"
#include "platform/maths/matrix.h"
#include "platform/maths/scalar_maths.h"

namespace {

// The vertical-speed filter of the altitude loop: the order-2 step that runs
// every 5 ms cycle.
void BM_IirFilterStepOrder2(benchmark::State& state) {
  const std::array<float, 3> b{0.0036173365f, -0.0043573165f, 0.0016999119f};
  const std::array<float, 3> a{1.0f, -1.94405985f, 0.94501942f};
  // The history arrays live outside the loop, so each step continues from the state the previous
  // one left.
  std::array<float, 2> xh{};
  std::array<float, 2> yh{};
  float x = 1.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(iir_filter_step(2, b.data(), a.data(), x, xh.data(), yh.data()));
    // An input alternating between 1 and -1 keeps the filter excited, so its output does not decay
    // towards denormals, which are slow on many processors.
    x = -x;
  }
}
BENCHMARK(BM_IirFilterStepOrder2);

void BM_Mat3Mul(benchmark::State& state) {
  std::array<float, 9> a{0.9f, 0.1f, 0.2f, -0.1f, 0.95f, 0.05f, -0.2f, 0.0f, 0.97f};
  std::array<float, 9> b{1.0f, 0.01f, 0.02f, -0.01f, 1.0f, 0.03f, -0.02f, -0.03f, 1.0f};
  std::array<float, 9> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    mat3_mul(out.data(), a.data(), b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mat3Mul);

void BM_Mat3FromEulerZyx(benchmark::State& state) {
  std::array<float, 9> out{};
  float theta = 0.1f;
  float phi = -0.2f;
  float psi = 1.3f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(theta);
    benchmark::DoNotOptimize(phi);
    benchmark::DoNotOptimize(psi);
    mat3_from_euler_zyx(theta, phi, psi, out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mat3FromEulerZyx);

// One comparison of two 32-bit descriptor words, as the corner matching does
// per candidate.
void BM_BitDifferenceCount(benchmark::State& state) {
  uint32_t a = 0x9E3779B9u;
  uint32_t b = 0x7F4A7C15u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(bit_difference_count(a, b));
    // The increment is odd, so the word runs through all 2^32 values before it repeats; unsigned
    // overflow simply wraps.
    a += 0x6D2B79F5u;
  }
}
BENCHMARK(BM_BitDifferenceCount);

}  // namespace
