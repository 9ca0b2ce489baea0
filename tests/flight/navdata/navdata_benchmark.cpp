// The Navdata thread builds one full packet per 5 ms cycle.
#include <benchmark/benchmark.h>

#include "flight/navdata/navdata.h"

namespace {

void BM_BuildFullPacket(benchmark::State& state) {
  navdata_init();
  for (auto _ : state) {
    navdata_set_loop_time(1234);
    benchmark::DoNotOptimize(navdata_build_packet(kNavdataModeFull));
    benchmark::DoNotOptimize(navdata_packet()[kNavdataPacketMax - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNavdataPacketMax);
}
BENCHMARK(BM_BuildFullPacket);

}  // namespace
