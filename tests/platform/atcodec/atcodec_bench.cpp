// Cost of one typical datagram from the phone: a steering command and the
// input word, matched against the flight program's twenty templates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "atcodec_test_support.h"
#include "platform/atcodec/atcodec_lines.h"

namespace {

// Reads every argument, as the flight handlers do.
int32_t read_all(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                 int32_t /*call_word*/) {
  // Unsigned, so summing arbitrary argument words wraps instead of overflowing.
  uint32_t sum = 0;
  while (atcodec_buffer_used(args) < args->size) {
    sum += atcodec_get_u32(args);
  }
  // Keeps the compiler from discarding the reads, since nothing else uses the sum.
  benchmark::DoNotOptimize(sum);
  return 0;
}

// Owns one registered template tree for the length of a benchmark. Copying is disabled because the
// destructor frees the tree, which two copies would share.
class FlightTree {
 public:
  FlightTree() {
    atcodec_init_tree(&tree_);
    // The handler that register_flight supplies is ignored and read_all takes its place, so the
    // timing covers matching plus plain argument reads.
    atcodec_test::register_flight(
        [this](const char* t, int32_t a, atcodec_handler_t, int32_t b) {
          return atcodec_register_tree(&tree_, t, a, read_all, b);
        },
        [this](const char* t) { return atcodec_register_fixed_tree(&tree_, t); });
  }
  FlightTree(const FlightTree&) = delete;
  FlightTree& operator=(const FlightTree&) = delete;
  ~FlightTree() { atcodec_free_tree(&tree_); }
  const atcodec_tree_t* tree() const { return &tree_; }

 private:
  atcodec_tree_t tree_{};
};

// Builds the tree and clears the line state outside the timed loop. The line state carries over
// between iterations, so a datagram has to end in a carriage return; otherwise its tail would join
// the next iteration's first line.
void feed_datagram(benchmark::State& state, const std::string& datagram) {
  FlightTree flight;
  atcodec_lines_t lines;
  atcodec_lines_reset(&lines);
  const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
  const auto length = static_cast<int32_t>(datagram.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(atcodec_lines_feed(&lines, flight.tree(), bytes, length, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_PcmdAndRefDatagram(benchmark::State& state) {
  feed_datagram(state,
                "AT*PCMD=1234,1,-1110651699,0,1056964608,-1102263091\rAT*REF=1235,290718208\r");
}
BENCHMARK(BM_PcmdAndRefDatagram);

void BM_ConfigDatagram(benchmark::State& state) {
  feed_datagram(state, "AT*CONFIG=77,\"general:navdata_demo\",\"TRUE\"\r");
}
BENCHMARK(BM_ConfigDatagram);

// AT*PCMX departs from AT*PCMD only at its seventh character, so the first line is refused after a
// long common prefix.
void BM_UnmatchedDatagram(benchmark::State& state) {
  feed_datagram(state, "AT*PCMX=1234,1,0,0,0,0\rGARBAGE\r");
}
BENCHMARK(BM_UnmatchedDatagram);

}  // namespace
