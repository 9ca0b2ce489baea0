// The raw battery count, the low-reading hold of the "vbat" thread, the
// level formula and the links of the battery rule.
#include "flight/main/battery/battery.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/drivers/power_chip.h"

namespace {

// One 16-bit word written by "vbat" and read by "Acquisition".
constinit std::atomic<uint16_t> g_raw{kVbatRawAtLoad};

void no_error_hook(int32_t /*value*/) {}

constexpr battery_links_t kNoLinks{no_error_hook};
constinit std::atomic<const battery_links_t*> g_links{&kNoLinks};

}  // namespace

uint16_t vbat_get_raw() {
  return g_raw.load(std::memory_order_relaxed);
}

void vbat_publish_raw(int32_t reading) {
  // A failed transfer gives a negative reading, which as a 16-bit count
  // would read as a full battery.
  g_raw.store(static_cast<uint16_t>(std::clamp(reading, 0, kVbatRawMax)),
              std::memory_order_relaxed);
}

void vbat_sample(vbat_sampler_t* sampler, int32_t reading) {
  if (reading <= kVbatLowReading) {
    std::printf("\nvbat_q7 = %d  is too low\n", reading);
    sampler->low = 1;
  } else if (sampler->low == 0) {
    vbat_publish_raw(reading);
    return;
  }
  if (sampler->hold++ == kVbatHoldReadings) {
    sampler->hold = 0;
    vbat_publish_raw(reading);
    sampler->low = 0;
  }
}

int32_t vbat_thread_step(vbat_sampler_t* sampler) {
  const int32_t reading = q7mu_adc_read();
  vbat_sample(sampler, reading);
  return reading;
}

void battery_set_links(const battery_links_t* links) {
  g_links.store(links != nullptr ? links : &kNoLinks, std::memory_order_release);
}

const battery_links_t* battery_links() {
  return g_links.load(std::memory_order_acquire);
}

uint32_t vbat_level_of(uint32_t filtered_mv) {
  const uint32_t scaled = kVbatLevelSlope * filtered_mv;
  return scaled >= kVbatLevelOffset ? (scaled - kVbatLevelOffset) / kVbatLevelDivisor : 0;
}
