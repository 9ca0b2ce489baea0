// The power-management companion chip at 0x49 as a register file. A write's
// first byte sets the register pointer, further bytes are stored from it on;
// reads answer from the pointer, which advances with each byte. Its 10-bit
// ADC converts while the control register 0x30 has bit 7 set, for the
// channels selected in 0x32; a channel's result is 0x33 + 2n (bits 9..2) and
// 0x34 + 2n (bits 1..0). Channel 0 is the battery, 31.025 mV per count.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "sim/devices/i2c_bus.h"

namespace sim {

class PowerChip : public I2cSlave {
 public:
  static constexpr uint16_t kAddress = 0x49;
  static constexpr int kAdcChannels = 4;
  static constexpr double kBatteryMvPerCount = 31.025;
  static constexpr uint32_t kFullBatteryMv = 12600;  // 406 counts

  int receive(const uint8_t* bytes, size_t count) override;
  int transmit(uint8_t* bytes, size_t count) override;

  void set_battery_mv(uint32_t millivolts);
  uint32_t battery_mv() const;
  // Raw counts of the other channels (0 to 1023).
  void set_adc_input(int channel, uint16_t count);
  // What the ADC gives for a channel now, converting or not.
  uint16_t adc_count(int channel) const;

  uint8_t reg(uint8_t number) const;
  void set_reg(uint8_t number, uint8_t value);
  // Every message fails with `error` (0 to stop).
  void fail(int error);

 private:
  uint8_t read_register(uint8_t number) const;
  uint16_t count_of(int channel) const;

  mutable std::mutex mutex_;
  std::array<uint8_t, 256> registers_{};
  uint8_t pointer_ = 0;
  uint32_t battery_mv_ = kFullBatteryMv;
  std::array<uint16_t, kAdcChannels> inputs_{};
  int error_ = 0;
};

}  // namespace sim
