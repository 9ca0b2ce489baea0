// The "vbat" thread: a first reading five seconds after start, then one a
// second, for ever.
#include "flight/main/battery/battery.h"
#include "platform/drivers/power_chip.h"
#include "platform/os/os_wrappers.h"

void vbat_thread(void* /*arg*/) {
  os_delay_ms(kVbatStartDelayMs);
  q7mu_adc_open();
  q7mu_adc_setup(kVbatAdcChannel);
  vbat_sampler_t sampler{};
  for (;;) {
    os_delay_ms(kVbatPeriodMs);
    vbat_thread_step(&sampler);
  }
}
