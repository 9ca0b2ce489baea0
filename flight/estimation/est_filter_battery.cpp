// Its own unit: the motor test program links its own version in its place.
#include "flight/estimation/estimation.h"
#include "platform/drivers/power_chip.h"
#include "platform/maths/filters.h"

int32_t est_filter_battery(uint16_t raw, battery_filter_t* battery) {
  battery->raw = static_cast<float>(raw);
  const auto mv = static_cast<uint32_t>((battery->raw - battery->offset) * battery->gain);
  const auto filtered = static_cast<uint32_t>(
      iir_filter_step(kEstBatteryFilterOrder, kBatteryFilterB, kBatteryFilterA,
                      static_cast<float>(mv), battery->input_history, battery->output_history));
  // A nearly flat pack: the power chip is told on every such frame.
  if (filtered <= kBatteryCodecMaxMv) {
    q7mu_codec_open();
    q7mu_codec_write(kBatteryCodecRegister, kBatteryCodecValue);
    q7mu_codec_close();
  }
  est_report_battery(mv, filtered);
  return 0;
}
