// The power-management companion chip at 0x49 on "/dev/i2c-0": its ADC (the
// battery is channel 0) and its audio-codec register bank, each through a
// handle of its own.
#pragma once

#include <cstdint>

#include "platform/drivers/platform_codec.h"

inline constexpr const char* kQ7muBus = "/dev/i2c-0";
inline constexpr int32_t kQ7muAddress = 0x49;
inline constexpr int32_t kQ7muAdcChannels = 4;
// The amplifier's enable line.
inline constexpr int32_t kQ7muAmplifierGpio = 104;

int q7mu_adc_open();
int q7mu_adc_close();
// 0, or -1 when the channel could not be selected.
int q7mu_adc_setup(int32_t channel);
// The 10-bit reading of the selected channel.
int q7mu_adc_read();

int q7mu_codec_open();
int q7mu_codec_close();
int q7mu_codec_write(int32_t reg, int32_t value);
int q7mu_codec_read(int32_t reg);
// Byte lists of (register, value) pairs ending at a register byte 0xFF.
int q7mu_codec_apply_config(const uint8_t* pairs);
int q7mu_codec_dump_config(const uint8_t* pairs);

// The operations of a codec row.
int q7mu_codec_open_op();
int q7mu_codec_close_op();
int q7mu_codec_read_op(uint8_t reg);
int q7mu_codec_write_op(uint8_t reg, uint8_t value);
int q7mu_codec_nop(int32_t what, int32_t value);
const pal_codec_init_pair_t* q7mu_codec_init_table(const char* board_name);
int q7mu_codec_set_mode(int32_t what, int32_t value);
