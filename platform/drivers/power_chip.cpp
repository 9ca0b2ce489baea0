/*
 * Talks to the chip through two separate I2C handles, one for the ADC and one for the codec
 * registers, so each side is opened and closed by itself. ADC use runs open, setup, read, with the
 * selected channel remembered in between. Codec writes also update a shadow list, from which reads
 * of the listed registers are answered without bus traffic. The functions ending in _op adapt the
 * codec side to a platform codec row, whose register list is picked here by board name.
 */
#include "platform/drivers/power_chip.h"

#include <cstdio>
#include <cstring>

#include "platform/drivers/gpio.h"
#include "platform/drivers/i2c.h"
#include "platform/os/sup_thread.h"

namespace {

// ADC registers: control, channel select, then a result pair per channel
// (bits 9..2, then bits 1..0).
constexpr uint8_t kAdcControl = 0x30;
constexpr uint8_t kAdcControlOn = 0xC7;
constexpr uint8_t kAdcSelect = 0x32;
// Channel n has its pair at 0x33 + 2n and 0x34 + 2n, so channel 3 uses 0x39 and 0x3A.
constexpr uint8_t kAdcResultHigh = 0x33;
constexpr uint8_t kAdcResultLow = 0x34;
constexpr int32_t kAdcSelectBits = 8;
// What a failed result read leaves in the reading: -1 shifted into the high
// part, -1 masked into the low bits.
constexpr int kAdcFailedHigh = -4;
constexpr int kAdcFailedLow = 3;

// Looked for in the register position only, so a value byte may be 0xFF but a register may not.
constexpr uint8_t kConfigEnd = 0xFF;

// Codec registers the mode and amplifier switches write.
constexpr int32_t kCodecModeRegister = 0x10;
// Modes 0, 1 and 2 are written as 0x52, 0x53 and 0x54.
constexpr int32_t kCodecModeBase = 0x52;
constexpr int32_t kCodecModeCount = 3;
constexpr int32_t kCodecAmpRegister = 0x16;
constexpr int32_t kCodecAmpOn = 0x14;
constexpr int32_t kCodecAmpOff = 0x1F;
constexpr int32_t kCodecOutRegister = 0x12;
constexpr int32_t kCodecOutOn = 0x20;
constexpr int32_t kCodecOutOff = 0x30;

pal_i2c_handle_t g_adc{-1, kQ7muAddress};
int32_t g_adc_channel = 0;
pal_i2c_handle_t g_codec{-1, kQ7muAddress};

// The chip's write-only codec registers, as last written.
pal_codec_init_pair_t g_codec_shadow[] = {
    {0x10, 0x20}, {0x1E, 0x40}, {0x1F, 0x00}, {0x20, 0x00}, {0x18, 0x80},      {0x19, 0x00},
    {0x1A, 0x00}, {0x16, 0x00}, {0x17, 0x00}, {0x15, 0xFF}, {kPalCodecEnd, 0},
};

// The pause separates two writes of register 0x10 that differ only in bit 0x20: set in 0x61,
// cleared in 0x41. The order of the entries therefore matters.
constexpr pal_codec_init_pair_t kSentariTable[] = {
    {0x0A, 0x8C}, {0x13, 0x02},      {0x14, 0x06}, {0x11, 0x20}, {0x1A, 0x00},
    {0x1B, 0x00}, {0x1C, 0x02},      {0x15, 0x3F}, {0x10, 0x61}, {kPalCodecSleep, 500000},
    {0x10, 0x41}, {kPalCodecEnd, 0},
};
// Same as kSentariTable except for register 0x15, which is 0x00 here and 0x3F there.
constexpr pal_codec_init_pair_t kDefaultTable[] = {
    {0x0A, 0x8C}, {0x13, 0x02},      {0x14, 0x06}, {0x11, 0x20}, {0x1A, 0x00},
    {0x1B, 0x00}, {0x1C, 0x02},      {0x15, 0x00}, {0x10, 0x61}, {kPalCodecSleep, 500000},
    {0x10, 0x41}, {kPalCodecEnd, 0},
};
constexpr pal_codec_init_pair_t kMq4xxxTable[] = {
    {0x0A, 0x8C}, {0x13, 0x01},      {0x14, 0x63}, {0x12, 0x00},
    {0x11, 0x27}, {0x1C, 0x02},      {0x1A, 0x00}, {0x16, 0x00},
    {0x17, 0x00}, {0x15, 0x00},      {0x10, 0x79}, {kPalCodecSleep, 500000},
    {0x10, 0x59}, {kPalCodecEnd, 0},
};
// Has no pause: the other registers are set between the 0x65 and 0x45 writes of register 0x10.
// Registers 0x16 and 0x12 get the same values as kCodecAmpOn and kCodecOutOn. The closing entries
// reach the ADC registers through the codec handle; 0x0F in the select register has the bits of
// channels 0 to 3.
constexpr pal_codec_init_pair_t kKzb7Table[] = {
    {0x01, 0x00}, {0x06, 0x94}, {0x0A, 0x8C}, {0x13, 0x01}, {0x14, 0x63},
    {0x10, 0x65}, {0x11, 0x07}, {0x16, 0x14}, {0x17, 0x1F}, {0x18, 0x5C},
    {0x19, 0x5C}, {0x1A, 0xB2}, {0x1B, 0xB2}, {0x12, 0x20}, {0x15, 0x33},
    {0x10, 0x45}, {0x30, 0xC7}, {0x31, 0x00}, {0x32, 0x0F}, {kPalCodecEnd, 0},
};

bool has_prefix(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Register number and value go out in one write. Anything but 2 bytes sent is a failure, which
// also covers the 0 that pal_i2c_tx returns on error.
int write_register(pal_i2c_handle_t* handle, int32_t reg, int32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(value)};
  if (pal_i2c_tx(handle, bytes, sizeof bytes) != static_cast<int>(sizeof bytes)) {
    std::printf("q7mu_write : i2c writing error\n");
    return -1;
  }
  return 0;
}

// A register read is one combined transfer: the register number, then a byte.
int read_register(pal_i2c_handle_t* handle, int32_t reg) {
  uint8_t number = static_cast<uint8_t>(reg);
  uint8_t value = 0;
  const pal_i2c_msg_t messages[2] = {{&number, 1, 0}, {&value, 1, kPalI2cRead}};
  if (pal_i2c_msg(handle, messages, 2) != 0) {
    std::printf("q7mu_read : i2c reading error\n");
    return -1;
  }
  // A byte is 0 to 255, so -1 stays free to mean failure.
  return value;
}

// The message is a printf format with one %s, filled with the text of the errno value that
// pal_i2c_open returns.
int open_handle(pal_i2c_handle_t* handle, const char* message) {
  int error = pal_i2c_open(handle, kQ7muBus, kQ7muAddress);
  if (error != 0) {
    std::printf(message, std::strerror(error));
  }
  return error;
}

}  // namespace

int q7mu_adc_open() {
  return open_handle(&g_adc, "q7mu_adc_open error (%s)\n");
}

int q7mu_adc_close() {
  return pal_i2c_close(&g_adc);
}

int q7mu_adc_setup(int32_t channel) {
  if (channel < 0 || channel >= kQ7muAdcChannels) {
    sup_assert_line("q7mu_adc_setup");
  }
  // One bit per channel: channel 2 gives 0x04.
  int32_t select = (channel >= 0 && channel < kAdcSelectBits) ? 1 << channel : 0;
  write_register(&g_adc, kAdcControl, kAdcControlOn);
  if (write_register(&g_adc, kAdcSelect, select) != 0) {
    return -1;
  }
  // Changed only after the select write succeeded, so q7mu_adc_read stays with the last channel
  // selected on the chip.
  g_adc_channel = channel;
  return 0;
}

// Joins two register reads: high 0x9A and low 0x02 give 154 * 4 + 2 = 618. A failed high read
// makes the result negative, and -4 | 3 = -1 when both fail. If only the low read fails, the
// result is the high part with both low bits set.
int q7mu_adc_read() {
  int high = read_register(&g_adc, kAdcResultHigh + 2 * g_adc_channel);
  int low = read_register(&g_adc, kAdcResultLow + 2 * g_adc_channel);
  int high_part = high >= 0 ? high << 2 : kAdcFailedHigh;
  int low_bits = low >= 0 ? low & 3 : kAdcFailedLow;
  return high_part | low_bits;
}

int q7mu_codec_open() {
  return open_handle(&g_codec, "q7mu_codec_open : error (%s)\n");
}

int q7mu_codec_close() {
  return pal_i2c_close(&g_codec);
}

int q7mu_codec_write(int32_t reg, int32_t value) {
  if (write_register(&g_codec, reg, value) != 0) {
    return -1;
  }
  // Only what reached the chip may answer later reads.
  pal_codec_shadow_store(g_codec_shadow, reg, value);
  return 0;
}

// Before the first write a listed register answers with its starting value in g_codec_shadow, for
// example 0xFF for 0x15. Other registers are read from the chip, with -1 on failure.
int q7mu_codec_read(int32_t reg) {
  int32_t value = 0;
  if (pal_codec_shadow_find(g_codec_shadow, reg, &value) != 0) {
    return value;
  }
  return read_register(&g_codec, reg);
}

// Pair n sits at bytes 2n and 2n + 1. The first failed write stops the list, and the pairs before
// it stay applied.
int q7mu_codec_apply_config(const uint8_t* pairs) {
  if (pairs == nullptr) {
    std::printf("q7mu_codec : no configuration defined\n");
    return -1;
  }
  for (int index = 0; pairs[2 * index] != kConfigEnd; ++index) {
    if (q7mu_codec_write(pairs[2 * index], pairs[2 * index + 1]) != 0) {
      std::printf("q7mu_codec configuration error (cmd : %d)\n", index);
      return -1;
    }
  }
  return 0;
}

// Goes on past a failed read. The result is that of the last pair alone, or 0 for a list with no
// pairs.
int q7mu_codec_dump_config(const uint8_t* pairs) {
  if (pairs == nullptr) {
    std::printf("q7mu_codec : no configuration defined\n");
    return -1;
  }
  int value = 0;
  for (int index = 0; pairs[2 * index] != kConfigEnd; ++index) {
    value = q7mu_codec_read(pairs[2 * index]);
    if (value < 0) {
      std::printf("q7mu_codec configuration reading error (cmd : %d)\n", index);
    } else {
      std::printf("q7mu_codec configuration reading : reg=0x%02x , val=0x%02x\n", pairs[2 * index],
                  static_cast<unsigned>(value));
    }
  }
  return value;
}

int q7mu_codec_open_op() {
  return q7mu_codec_open();
}

// Drops the close result, so a row's close reports 0 even if the descriptor could not be closed.
int q7mu_codec_close_op() {
  q7mu_codec_close();
  return 0;
}

int q7mu_codec_read_op(uint8_t reg) {
  return q7mu_codec_read(reg);
}

int q7mu_codec_write_op(uint8_t reg, uint8_t value) {
  return q7mu_codec_write(reg, value);
}

// Fills a slot so that it counts as present and answers 0 instead of kPalCodecErrAbsent.
int q7mu_codec_nop(int32_t /*what*/, int32_t /*value*/) {
  return 0;
}

// Never returns null: a missing or unmatched name, such as "q7dev", gets kDefaultTable. The tables
// are static, so the pointer stays valid.
const pal_codec_init_pair_t* q7mu_codec_init_table(const char* board_name) {
  if (board_name == nullptr) {
    return kDefaultTable;
  }
  if (has_prefix(board_name, "sentari")) {
    return kSentariTable;
  }
  if (has_prefix(board_name, "mq4xxx")) {
    return kMq4xxxTable;
  }
  if (has_prefix(board_name, "kzb7")) {
    return kKzb7Table;
  }
  return kDefaultTable;
}

// What 0 selects a codec mode and ignores values outside 0 to 2; what 1 switches the amplifier.
// The result is 0 in every case and says nothing about whether the writes succeeded.
int q7mu_codec_set_mode(int32_t what, int32_t value) {
  if (what == 0) {
    if (value >= 0 && value < kCodecModeCount) {
      q7mu_codec_write(kCodecModeRegister, kCodecModeBase + value);
    }
  } else if (what == 1) {
    bool on = value != 0;
    // Direction and level are set in a single request, so no separate pal_gpio_set is needed.
    pal_gpio_config(kQ7muAmplifierGpio, on ? kPalGpioModeHigh : kPalGpioModeLow);
    q7mu_codec_write(kCodecAmpRegister, on ? kCodecAmpOn : kCodecAmpOff);
    q7mu_codec_write(kCodecOutRegister, on ? kCodecOutOn : kCodecOutOff);
  }
  return 0;
}
