// Its own unit: the motor test program links its own version in its place.
#include "flight/estimation/estimation.h"
#include "platform/maths/filters.h"

int32_t est_init_battery(uint16_t raw, battery_filter_t* battery) {
  battery->raw = static_cast<float>(raw);
  battery->gain = kBatteryMvPerCount;
  battery->offset = 0.0f;
  const float mv = battery->raw * kBatteryMvPerCount;
  iir_filter_init(kEstBatteryFilterOrder, battery->input_history, mv, battery->output_history, mv);
  const auto reported = static_cast<uint32_t>(mv);
  est_report_battery(reported, reported);
  return 0;
}
