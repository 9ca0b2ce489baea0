// Round trips through the objects the program's threads hand work over with.
#include <benchmark/benchmark.h>

#include "platform/os/sup_mutex.h"
#include "platform/os/sup_sync.h"

namespace {

// Put and get share one thread and the box holds at most one of its 8 words, so neither call
// blocks and the figure excludes thread switches.
void BM_MailboxPutGet(benchmark::State& state) {
  sup_mbox_t mbox{};
  sup_mbox_create(&mbox, 8);
  sup_mbox_word_t value = 1;
  for (auto _ : state) {
    sup_mbox_put(&mbox, value);
    value = sup_mbox_get(&mbox) + 1;
    benchmark::DoNotOptimize(value);
  }
  sup_mbox_destroy(&mbox);
}
BENCHMARK(BM_MailboxPutGet);

void BM_FlagSetWait(benchmark::State& state) {
  sup_flag_t flag{};
  sup_flag_init(&flag);
  for (auto _ : state) {
    sup_flag_set(&flag, 0x1);
    // Clearing empties the group, so the next round starts without the bit.
    benchmark::DoNotOptimize(sup_flag_wait(&flag, 0x1, kSupFlagClear));
  }
  sup_flag_destroy(&flag);
}
BENCHMARK(BM_FlagSetWait);

}  // namespace
