// The platform codec layer: a table of codec operations and a register
// initialisation table chosen by board name, and the shadow lists that let a
// codec answer reads of write-only registers.
#pragma once

#include <cstdint>

struct pal_codec_init_pair_t {
  int32_t reg;  // kPalCodecSleep, kPalCodecEnd or a register number
  int32_t value;
};

// A pair with this register sleeps `value` microseconds; kPalCodecEnd ends a
// table or a shadow list.
inline constexpr int32_t kPalCodecSleep = 0xFF0000;
inline constexpr int32_t kPalCodecEnd = -1;

using pal_codec_call_t = int (*)();
using pal_codec_read_t = int (*)(uint8_t reg);
using pal_codec_write_t = int (*)(uint8_t reg, uint8_t value);
using pal_codec_mode_t = int (*)(int32_t what, int32_t value);
using pal_codec_table_getter_t = const pal_codec_init_pair_t* (*)(const char* board_name);

// One codec, its operations in slot order.
struct pal_codec_ops_t {
  pal_codec_call_t open;
  pal_codec_call_t slot1;
  pal_codec_call_t close;
  pal_codec_read_t read;
  pal_codec_write_t write;
  pal_codec_mode_t slot5;
  pal_codec_mode_t mode;
  pal_codec_table_getter_t init_table_getter;
  const pal_codec_init_pair_t* init_table;
};

enum pal_codec_kind_t : int32_t {
  kPalCodecQ7dev = 0,
  kPalCodecSentari = 1,
  kPalCodecKzb7 = 2,
  kPalCodecVarno = 3,
  kPalCodecMq4xxx = 4,
  kPalCodecNone = 5,
};

inline constexpr int kPalCodecMaxRows = 4;

inline constexpr int32_t kPalCodecErrAbsent = static_cast<int32_t>(0xF3F213FFu);
inline constexpr int32_t kPalCodecErrNoName = static_cast<int32_t>(0xF3F213FEu);
inline constexpr int32_t kPalCodecErrAmplifier = static_cast<int32_t>(0xF3F213FBu);
inline constexpr int32_t kPalCodecErrUnknownBoard = static_cast<int32_t>(0xF3F21400u);

// What the programs' codec selections differ in.
struct pal_codec_variant_t {
  pal_codec_mode_t kzb7_mode;  // mode operation of the kzb7 row
};

int pal_codec_init(const char* board_name);
int pal_codec_init_variant(const char* board_name, const pal_codec_variant_t* variant);
int pal_codec_apply_init(int32_t row);
int pal_codec_slot1(int32_t row);
int pal_codec_close(int32_t row);
int pal_codec_read(int32_t row, int32_t reg);
int pal_codec_write(int32_t row, int32_t reg, int32_t value);
int pal_codec_slot5();
int pal_codec_set_mode(int32_t what, int32_t value);
int pal_codec_amplifier(int32_t what, int32_t on);
int pal_codec_kzb7_shutdown();
int pal_codec_close_all();
// Row count (-1 before the first initialisation) and product kind.
int pal_codec_row_count();
int32_t pal_codec_kind();

// Shadow lists end with kPalCodecEnd; storing an absent register changes nothing.
void pal_codec_shadow_store(pal_codec_init_pair_t* list, int32_t reg, int32_t value);
int pal_codec_shadow_find(const pal_codec_init_pair_t* list, int32_t reg, int32_t* value);
