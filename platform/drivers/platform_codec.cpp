/*
 * Matches the board name to a product, adds that product's operations to a table of rows and runs
 * each row's register list. Later calls pick a row by index, or by the product kind, and forward
 * to its function pointers. Initialisation has to come first: until then the row count is -1, no
 * index is valid and the row calls answer kPalCodecErrAbsent.
 */
#include "platform/drivers/platform_codec.h"

#include <cstdio>
#include <cstring>

#include "platform/drivers/gpio.h"
#include "platform/drivers/power_chip.h"
#include "platform/os/os_wrappers.h"

namespace {

// A product without adds_row is recognised and sets the kind but brings no operations. kzb7_row
// additionally fills slot5 and mode, which kQ7muRow leaves null.
struct product_t {
  const char* prefix;
  pal_codec_kind_t kind;
  const char* message;
  bool adds_row;
  bool kzb7_row;
};

// Standard output, except NO_CODEC and the unknown board on standard error.
constexpr product_t kProducts[] = {
    {"q7dev", kPalCodecQ7dev, "PAL_CODEC init Q7Dev Product\n", true, false},
    {"sentari", kPalCodecSentari, "PAL_CODEC init Sentari Product\n", true, false},
    {"mq4xxx", kPalCodecMq4xxx, "PAL_CODEC init mq4xxx Product\n", true, false},
    {"kzb7", kPalCodecKzb7, "PAL_CODEC init kzb7 Product\n", true, true},
    {"varno", kPalCodecVarno, "PAL_CODEC init Varno Product\n", false, false},
};
constexpr const char* kNoCodecName = "NO_CODEC";

// Positional, so the order must follow pal_codec_ops_t. A null operation counts as absent; the
// last field is filled during initialisation from the getter.
constexpr pal_codec_ops_t kQ7muRow = {
    q7mu_codec_open_op,
    nullptr,
    q7mu_codec_close_op,
    q7mu_codec_read_op,
    q7mu_codec_write_op,
    nullptr,
    nullptr,
    q7mu_codec_init_table,
    nullptr,
};

constexpr int32_t kAmplifierGpio = 104;
// The mode operation of kind 2 lives in the second row.
constexpr int32_t kKzb7ModeRow = 1;
constexpr const char* kKzb7ShutdownName = "kzb7_shutdown";

// The layer has no lock: the start-up thread alone uses it.
pal_codec_ops_t g_rows[kPalCodecMaxRows];
// -1 means not initialised, as distinct from 0, initialised without rows. Leaving -1 is what
// clears g_rows.
int g_row_count = -1;
// Kept by pal_codec_close_all and by an unknown board name; the next recognised name or NO_CODEC
// replaces it.
int32_t g_kind = kPalCodecNone;
bool g_amplifier_configured = false;

pal_codec_ops_t* row_at(int32_t row) {
  return (row >= 0 && row < g_row_count) ? &g_rows[row] : nullptr;
}

// A name may carry a suffix: "kzb7_x" matches "kzb7". A name shorter than the prefix fails at its
// terminating NUL.
bool has_prefix(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Rows add up over repeated initialisations until pal_codec_close_all: with four rows in place, a
// fifth is refused.
int add_row(const pal_codec_ops_t& row) {
  if (g_row_count >= kPalCodecMaxRows) {
    return kPalCodecErrAbsent;
  }
  g_rows[g_row_count++] = row;
  return 0;
}

}  // namespace

int pal_codec_init_variant(const char* board_name, const pal_codec_variant_t* variant) {
  if (g_row_count < 0) {
    std::memset(g_rows, 0, sizeof g_rows);
    g_row_count = 0;
  }
  if (board_name == nullptr) {
    return kPalCodecErrNoName;
  }
  if (has_prefix(board_name, kNoCodecName)) {
    std::fprintf(stderr, "PAL_CODEC init for NO_CODEC, nothing to do\n");
    g_kind = kPalCodecNone;
    return 0;
  }
  const product_t* product = nullptr;
  for (const product_t& candidate : kProducts) {
    if (has_prefix(board_name, candidate.prefix)) {
      product = &candidate;
      break;
    }
  }
  if (product == nullptr) {
    std::fprintf(stderr, "PAL_CODEC init unknow device\n");
    return kPalCodecErrUnknownBoard;
  }
  std::printf("%s", product->message);
  g_kind = product->kind;
  if (product->adds_row) {
    pal_codec_ops_t row = kQ7muRow;
    if (product->kzb7_row) {
      row.slot5 = q7mu_codec_nop;
      // Without a variant the mode operation stays absent.
      row.mode = variant != nullptr ? variant->kzb7_mode : nullptr;
    }
    int error = add_row(row);
    if (error != 0) {
      return error;
    }
  }
  int result = 0;
  // Covers rows from earlier calls as well as the new one. A negative result ends the loop; a
  // positive one, such as an errno value from open, does not.
  for (int32_t index = 0; index < g_row_count; ++index) {
    if (g_rows[index].init_table_getter == nullptr) {
      continue;
    }
    // Has to be in the row before the next call, which walks ops->init_table.
    g_rows[index].init_table = g_rows[index].init_table_getter(board_name);
    result = pal_codec_apply_init(index);
    if (result < 0) {
      break;
    }
  }
  return result;
}

// Opens the codec, then carries out the list in order. The first non-zero result ends it and is
// returned; registers written before that keep their new values.
int pal_codec_apply_init(int32_t row) {
  pal_codec_ops_t* ops = row_at(row);
  if (ops == nullptr) {
    return kPalCodecErrAbsent;
  }
  if (ops->open != nullptr) {
    int opened = ops->open();
    if (opened != 0) {
      return opened;
    }
  }
  if (ops->init_table == nullptr) {
    return 0;
  }
  for (const pal_codec_init_pair_t* pair = ops->init_table; pair->reg != kPalCodecEnd; ++pair) {
    // Tested before the register is narrowed to a byte, since 0xFF0000 would become register 0x00.
    // A value of 500000 pauses for half a second.
    if (pair->reg == kPalCodecSleep) {
      std::fprintf(stderr, "pal_codec_apply_init sleep %d\n", pair->value);
      os_delay_us(static_cast<uint32_t>(pair->value));
      continue;
    }
    std::fprintf(stderr, "pal_codec_apply_init write 0x%x into register 0x%x\n",
                 static_cast<unsigned>(pair->value), static_cast<unsigned>(pair->reg));
    if (ops->write == nullptr) {
      return kPalCodecErrAbsent;
    }
    int written = ops->write(static_cast<uint8_t>(pair->reg), static_cast<uint8_t>(pair->value));
    if (written != 0) {
      return written;
    }
  }
  return 0;
}

int pal_codec_slot1(int32_t row) {
  pal_codec_ops_t* ops = row_at(row);
  return (ops != nullptr && ops->slot1 != nullptr) ? ops->slot1() : kPalCodecErrAbsent;
}

int pal_codec_close(int32_t row) {
  pal_codec_ops_t* ops = row_at(row);
  return (ops != nullptr && ops->close != nullptr) ? ops->close() : kPalCodecErrAbsent;
}

// The register is cut to 8 bits, so 0x110 reads register 0x10.
int pal_codec_read(int32_t row, int32_t reg) {
  pal_codec_ops_t* ops = row_at(row);
  return (ops != nullptr && ops->read != nullptr) ? ops->read(static_cast<uint8_t>(reg))
                                                  : kPalCodecErrAbsent;
}

int pal_codec_write(int32_t row, int32_t reg, int32_t value) {
  pal_codec_ops_t* ops = row_at(row);
  return (ops != nullptr && ops->write != nullptr)
             ? ops->write(static_cast<uint8_t>(reg), static_cast<uint8_t>(value))
             : kPalCodecErrAbsent;
}

int pal_codec_slot5() {
  if (g_kind != kPalCodecVarno) {
    return kPalCodecErrAbsent;
  }
  pal_codec_ops_t* ops = row_at(0);
  return (ops != nullptr && ops->slot5 != nullptr) ? ops->slot5(0, 0) : kPalCodecErrAbsent;
}

// For kzb7, what 1 goes straight to the amplifier line and needs no row; what 0 goes to the row's
// mode operation. Q7dev accepts any request and does nothing.
int pal_codec_set_mode(int32_t what, int32_t value) {
  int32_t mode_row;
  switch (g_kind) {
    case kPalCodecQ7dev:
      return 0;
    case kPalCodecKzb7:
      if (what == 1) {
        return pal_codec_amplifier(1, value);
      }
      mode_row = kKzb7ModeRow;
      break;
    case kPalCodecVarno:
      mode_row = 0;
      break;
    default:
      return kPalCodecErrAbsent;
  }
  if (what != 0) {
    return kPalCodecErrAbsent;
  }
  pal_codec_ops_t* ops = row_at(mode_row);
  return (ops != nullptr && ops->mode != nullptr) ? ops->mode(what, value) : kPalCodecErrAbsent;
}

// The first call makes the line an output driven low, so the amplifier starts off before any
// switching. The flag is set only on success, so a failed configuration is tried again on the next
// call. A what other than 1 only configures.
int pal_codec_amplifier(int32_t what, int32_t on) {
  if (!g_amplifier_configured) {
    if (pal_gpio_config(kAmplifierGpio, kPalGpioModeLow) != 0) {
      return kPalCodecErrAmplifier;
    }
    g_amplifier_configured = true;
  }
  if (what == 1) {
    return on != 0 ? pal_gpio_set(kAmplifierGpio) : pal_gpio_clear(kAmplifierGpio);
  }
  return 0;
}

int pal_codec_kzb7_shutdown() {
  if (g_kind != kPalCodecKzb7) {
    return kPalCodecErrAbsent;
  }
  pal_codec_ops_t* ops = row_at(kKzb7ModeRow);
  if (ops == nullptr || ops->init_table_getter == nullptr) {
    return kPalCodecErrAbsent;
  }
  // Replaces the row's stored list, so pal_codec_apply_init runs the one fetched for this name.
  ops->init_table = ops->init_table_getter(kKzb7ShutdownName);
  return pal_codec_apply_init(kKzb7ModeRow);
}

// Close results are ignored, so one failing row does not keep the others open. Going back to -1
// makes the next initialisation start from a cleared table.
int pal_codec_close_all() {
  for (int32_t index = 0; index < g_row_count; ++index) {
    if (g_rows[index].close != nullptr) {
      g_rows[index].close();
    }
  }
  g_row_count = -1;
  return 0;
}

int pal_codec_row_count() {
  return g_row_count;
}

int32_t pal_codec_kind() {
  return g_kind;
}

// The list must end with kPalCodecEnd, the only thing that stops the walk.
void pal_codec_shadow_store(pal_codec_init_pair_t* list, int32_t reg, int32_t value) {
  for (pal_codec_init_pair_t* pair = list; pair->reg != kPalCodecEnd; ++pair) {
    if (pair->reg == reg) {
      pair->value = value;
      return;
    }
  }
}

// Found or not is returned apart from the value, because 0 is a valid register value. On 0 the
// caller's value is left untouched.
int pal_codec_shadow_find(const pal_codec_init_pair_t* list, int32_t reg, int32_t* value) {
  for (const pal_codec_init_pair_t* pair = list; pair->reg != kPalCodecEnd; ++pair) {
    if (pair->reg == reg) {
      *value = pair->value;
      return 1;
    }
  }
  return 0;
}
