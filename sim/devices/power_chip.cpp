/*
 * Answers bus messages from a 256-byte register array, except that the eight ADC result registers
 * are computed when they are read. receive leaves the pointer where transmit then reads, so a read
 * from a chosen register needs a one-byte write first. The public calls lock mutex_; read_register
 * and count_of expect it to be held already.
 */
#include "sim/devices/power_chip.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint8_t kAdcControl = 0x30;
constexpr uint8_t kAdcEnable = 0x80;
constexpr uint8_t kAdcSelect = 0x32;
constexpr uint8_t kAdcFirstResult = 0x33;
constexpr uint16_t kAdcMax = 1023;

}  // namespace

int PowerChip::receive(const uint8_t* bytes, size_t count) {
  std::lock_guard lock(mutex_);
  if (error_ != 0) {
    return -error_;
  }
  if (count == 0) {
    return 0;
  }
  pointer_ = bytes[0];
  for (size_t i = 1; i < count; ++i) {
    // pointer_ is eight bits wide, so it wraps from 0xFF to 0x00 and cannot index past the array.
    registers_[pointer_++] = bytes[i];
  }
  return 0;
}

int PowerChip::transmit(uint8_t* bytes, size_t count) {
  std::lock_guard lock(mutex_);
  if (error_ != 0) {
    return -error_;
  }
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = read_register(pointer_++);
  }
  return 0;
}

uint16_t PowerChip::count_of(int channel) const {
  if (channel == 0) {
    // 12600 mV / 31.025 is 406.1, rounded to 406. The cap comes before the cast, so a huge voltage
    // gives 1023 instead of wrapping.
    double counts = std::round(battery_mv_ / kBatteryMvPerCount);
    return static_cast<uint16_t>(std::min<double>(counts, kAdcMax));
  }
  return inputs_[channel];
}

uint8_t PowerChip::read_register(uint8_t number) const {
  int offset = number - kAdcFirstResult;
  if (offset < 0 || offset >= 2 * kAdcChannels) {
    return registers_[number];
  }
  int channel = offset / 2;
  bool converting = (registers_[kAdcControl] & kAdcEnable) != 0 &&
                    (registers_[kAdcSelect] & (1U << channel)) != 0;
  if (!converting) {
    return 0;
  }
  uint16_t count = count_of(channel);
  // A count of 406 reads as 101 in the first register and 2 in the second: 101 * 4 + 2.
  return static_cast<uint8_t>(offset % 2 == 0 ? count >> 2 : count & 3);
}

void PowerChip::set_battery_mv(uint32_t millivolts) {
  std::lock_guard lock(mutex_);
  battery_mv_ = millivolts;
}

uint32_t PowerChip::battery_mv() const {
  std::lock_guard lock(mutex_);
  return battery_mv_;
}

void PowerChip::set_adc_input(int channel, uint16_t count) {
  // Channel 0 is refused because count_of derives it from the battery voltage.
  if (channel <= 0 || channel >= kAdcChannels) {
    return;
  }
  std::lock_guard lock(mutex_);
  inputs_[channel] = std::min(count, kAdcMax);
}

uint16_t PowerChip::adc_count(int channel) const {
  if (channel < 0 || channel >= kAdcChannels) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  return count_of(channel);
}

uint8_t PowerChip::reg(uint8_t number) const {
  std::lock_guard lock(mutex_);
  return registers_[number];
}

void PowerChip::set_reg(uint8_t number, uint8_t value) {
  std::lock_guard lock(mutex_);
  registers_[number] = value;
}

void PowerChip::fail(int error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}

}  // namespace sim
