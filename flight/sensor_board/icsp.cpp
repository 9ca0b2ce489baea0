/*
 * Programs the sensor board's PIC by driving its data, clock and reset lines bit by bit through
 * GPIO requests. A programming run enters the mode with a key, parses the hex text, erases the
 * chip, writes and reads back each program row, then does the same for the configuration words and
 * raises reset. Everything goes through two primitives, one clocking in an instruction for the
 * chip to execute and one clocking out a 16-bit word. The chip's own registers carry state between
 * calls: W6 is the read pointer and W7 the write pointer, so groups must be handled in address
 * order.
 */
#include "flight/sensor_board/icsp.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "platform/drivers/gpio.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace {

// Instructions the programmer clocks in (24 bits each).
constexpr uint32_t kNop = 0x000000;
// Restarts the chip's program counter, which otherwise moves on as instructions are clocked in.
constexpr uint32_t kGoto0x200 = 0x040200;
constexpr uint32_t kMovLitW0 = 0x200000;  // MOV #lit16, Wn: | lit << 4 | n
constexpr uint32_t kMovW0Tblpag = 0x880190;
constexpr uint32_t kMovW10Nvmcon = 0x883B0A;
constexpr uint32_t kMovNvmconW0 = 0x803B00;
constexpr uint32_t kMovW0Visi = 0x883C20;  // | n for Wn
constexpr uint32_t kSetWr = 0xA8E761;      // BSET NVMCON, #WR: start the flash operation
// These three are MOV literals in the form above: 0x404F, 0x4001 and 0x4000 into W10, which
// kMovW10Nvmcon then copies to NVMCON to choose the operation.
constexpr uint32_t kNvmBulkErase = 0x2404FA;
constexpr uint32_t kNvmRowWrite = 0x24001A;
constexpr uint32_t kNvmConfigWrite = 0x24000A;
constexpr uint32_t kClrW6 = 0xEB0300;
constexpr uint32_t kClrW7 = 0xEB0380;
// Table writes of one group: two rounds of four.
constexpr uint32_t kTblwtlW6IncAtW7 = 0xBB0BB6;
constexpr uint32_t kTblwthbW6IncAtW7Inc = 0xBBDBB6;
constexpr uint32_t kTblwthbW6IncAtIncW7 = 0xBBEBB6;
constexpr uint32_t kTblwtlW6IncAtW7Inc = 0xBB1BB6;
constexpr uint32_t kTblwtlW0AtW7Inc = 0xBB1B80;
// Table reads of one group into W0..W5.
constexpr uint32_t kTblrdlAtW6ToW7Inc = 0xBA1B96;
constexpr uint32_t kTblrdhbAtW6IncToW7Inc = 0xBADBB6;
constexpr uint32_t kTblrdhbAtIncW6ToW7Inc = 0xBADBD6;
constexpr uint32_t kTblrdlAtW6IncToW7Inc = 0xBA1BB6;
constexpr uint32_t kTblrdlAtW6IncToAtW7 = 0xBA0BB6;
constexpr uint32_t kConfigPage = 0xF8;
constexpr uint32_t kVisiAddress = 0x784;
constexpr uint16_t kNvmWrBusy = 0x8000;
constexpr uint16_t kConfigBusy = 0x0080;

constexpr uint32_t kEntryPauseMs = 25;
constexpr uint32_t kBulkErasePauseMs = 270;
constexpr uint32_t kConfigWritePauseMs = 25;
constexpr int kCommandBits = 4;
constexpr int kExtraClocks = 5;
constexpr int kInstructionBits = 24;
constexpr int kIdleClocks = 8;
constexpr int kVisiBits = 16;
constexpr int kKeyBits = 32;
constexpr uint32_t kHoldResetUs = 15;
// A chip that never ends its write is given up on.
constexpr int kBusyPollLimit = 10000;
constexpr uint32_t kGroupWords = 4;
constexpr uint32_t kGroupAddresses = kGroupWords * kIcspAddressesPerWord;  // 8
constexpr uint32_t kGroupCount = kIcspRowWords / kGroupWords;              // 16

// mov_lit(0x1234, 7) gives 0x212347. The literal is cut to 16 bits, so wider addresses must be
// split by the caller.
uint32_t mov_lit(uint32_t literal, uint32_t reg) {
  return kMovLitW0 | (literal & 0xFFFF) << 4 | reg;
}

// The first failure of a sequence of GPIO requests.
struct gpio_errors_t {
  int first = 0;
  // A failure does not stop the sequence: later requests are still made, so the lines end in their
  // intended state where possible, and the first error is the one returned.
  void note(int result) {
    if (first == 0 && result != 0) {
      first = result;
    }
  }
};

void line_mode(int32_t gpio, int32_t mode, gpio_errors_t* errors) {
  errors->note(pal_gpio_config(gpio, mode));
}

void data_bit(uint32_t bit, gpio_errors_t* errors) {
  line_mode(kIcspDataLine, bit != 0 ? kPalGpioModeHigh : kPalGpioModeLow, errors);
}

// The clock rests low. The data line must already hold its bit when this is called.
void clock_pulse(gpio_errors_t* errors) {
  line_mode(kIcspClockLine, kPalGpioModeHigh, errors);
  line_mode(kIcspClockLine, kPalGpioModeLow, errors);
}

// Stops at the first word that fails, so the rest of the list is not sent and the caller gets that
// error.
int six(std::initializer_list<uint32_t> words) {
  for (uint32_t word : words) {
    const int result = icsp_send_command(word, 0);
    if (result != 0) {
      return result;
    }
  }
  return 0;
}

// The six words that carry four instructions: low words, and the high bytes
// two by two.
void pack_group(const uint32_t* words, uint16_t out[6]) {
  // Words 0x123456 and 0xABCDEF become 0x3456, 0xAB12, 0xCDEF: the middle word holds the second
  // instruction's high byte above the first one's. This is also the order in which the table
  // instructions use W0..W5.
  auto low = [](uint32_t w) { return static_cast<uint16_t>(w & 0xFFFF); };
  auto high = [](uint32_t w) { return static_cast<uint16_t>((w >> 16) & 0xFF); };
  out[0] = low(words[0]);
  out[1] = static_cast<uint16_t>(high(words[1]) << 8 | high(words[0]));
  out[2] = low(words[1]);
  out[3] = low(words[2]);
  out[4] = static_cast<uint16_t>(high(words[3]) << 8 | high(words[2]));
  out[5] = low(words[3]);
}

// The inverse of pack_group: the low half of packed[1] and packed[4] belongs to the earlier
// instruction of the pair, the high half to the later one.
void unpack_group(const uint16_t packed[6], uint32_t* words) {
  words[0] = packed[0] | static_cast<uint32_t>(packed[1] & 0xFF) << 16;
  words[1] = packed[2] | static_cast<uint32_t>(packed[1] >> 8) << 16;
  words[2] = packed[3] | static_cast<uint32_t>(packed[4] & 0xFF) << 16;
  words[3] = packed[5] | static_cast<uint32_t>(packed[4] >> 8) << 16;
}

// Points the table pointer (TBLPAG:W6) at a program address.
int point_at(uint32_t address) {
  // The address is split over two registers: 0x12080 puts 1 in TBLPAG, by way of W0, and 0x2080 in
  // W6.
  return six({kGoto0x200, kGoto0x200, kNop, mov_lit(address >> 16, 0), kMovW0Tblpag,
              mov_lit(address & 0xFFFF, 6)});
}

// Reads the next four instructions at the table pointer as six words.
int read_group(uint16_t out[6]) {
  // W7 = 0 addresses W0 itself, since the working registers are mapped at the start of data
  // memory. Each round reads two instructions into three registers and moves W6 on by 4 addresses,
  // so the next call continues with the following group.
  int result = six({kClrW7, kNop});
  for (int round = 0; round < 2 && result == 0; ++round) {
    result = six({kTblrdlAtW6ToW7Inc, kNop, kNop, kTblrdhbAtW6IncToW7Inc, kNop, kNop,
                  kTblrdhbAtIncW6ToW7Inc, kNop, kNop, kTblrdlAtW6IncToW7Inc, kNop, kNop});
  }
  // A register cannot be clocked out directly: each one is copied to VISI first, and the NOP after
  // the read completes the exchange before the next copy.
  for (uint32_t n = 0; n < 6 && result == 0; ++n) {
    result = six({kMovW0Visi | n, kNop});
    if (result == 0) {
      result = icsp_read_word(&out[n]);
    }
    if (result == 0) {
      result = six({kNop});
    }
  }
  return result;
}

// Waits while the busy bit of NVMCON reads set; 0, or 1 when it never ends.
int wait_flash(uint16_t busy, bool full) {
  // Bounded by a number of polls, not by time, so the longest wait depends on how fast the GPIO
  // requests run. A failed transfer also ends it with 1.
  for (int poll = 0; poll < kBusyPollLimit; ++poll) {
    int result = full ? six({kMovNvmconW0, kMovW0Visi, kNop}) : six({kMovNvmconW0, kMovW0Visi});
    uint16_t value = 0;
    if (result == 0) {
      result = icsp_read_word(&value);
    }
    if (result == 0 && full) {
      result = six({kGoto0x200, kNop});
    }
    // The jump sent in full mode keeps the program counter from running on during a long poll.
    if (result != 0) {
      return 1;
    }
    if ((value & busy) == 0) {
      return 0;
    }
  }
  return 1;
}

// Only fills the chip's write latches; the flash changes when the caller sends kSetWr. W6 = 0
// makes W0..W5 the source, while W7 is left alone because it must run on from group to group after
// icsp_write_row_with has set it once.
int write_group(const uint32_t* words) {
  uint16_t packed[6];
  pack_group(words, packed);
  int result =
      six({mov_lit(packed[0], 0), mov_lit(packed[1], 1), mov_lit(packed[2], 2),
           mov_lit(packed[3], 3), mov_lit(packed[4], 4), mov_lit(packed[5], 5), kClrW6, kNop});
  for (int round = 0; round < 2 && result == 0; ++round) {
    result = six({kTblwtlW6IncAtW7, kNop, kNop, kTblwthbW6IncAtW7Inc, kNop, kNop,
                  kTblwthbW6IncAtIncW7, kNop, kNop, kTblwtlW6IncAtW7Inc, kNop, kNop});
  }
  return result;
}

// Compares whatever group W6 points at; `address` serves only the messages, so the caller must
// keep the two in step. All six words are compared even after a mismatch, so that each difference
// is reported.
int verify_group(uint32_t address, const uint32_t* words, icsp_report_t report) {
  uint16_t expected[6];
  uint16_t read[6] = {};
  pack_group(words, expected);
  if (read_group(read) != 0) {
    return 1;
  }
  const uint32_t a0 = address;
  const uint32_t a1 = address + 2;
  const uint32_t a2 = address + 4;
  const uint32_t a3 = address + 6;
  int result = 0;
  if (read[0] != expected[0]) {
    report("erreur relecture programme W0 adresse %x lut %x pour %x \n", a0, read[0], expected[0]);
    result = 1;
  }
  // This word holds the high bytes of two instructions, so a mismatch may lie at either address.
  if (read[1] != expected[1]) {
    report("erreur relecture programme W1 adresse %x et %x lut %x pour %x \n", a0, a1, read[1],
           expected[1]);
    result = 1;
  }
  if (read[2] != expected[2]) {
    report("erreur relecture programme W2 adresse %x lut %x pour %x \n", a1, read[2], expected[2]);
    result = 1;
  }
  if (read[3] != expected[3]) {
    report("erreur relecture programme W3 adresse %x lut %x pour %x \n", a2, read[3], expected[3]);
    result = 1;
  }
  if (read[4] != expected[4]) {
    report("erreur relecture programme W4 adresse %x et %x lut %x pour %x \n", a2, a3, read[4],
           expected[4]);
    result = 1;
  }
  if (read[5] != expected[5]) {
    report("erreur relecture programme W5 adresse %x lut %x pour %x \n", a3, read[5], expected[5]);
    result = 1;
  }
  return result;
}

// The images of one programming; 22.5 KB kept out of the caller's stack.
icsp_image_t g_image;

}  // namespace

int icsp_report_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = syslog_vprintf(kLogAll, kLogKindMessage, format, args);
  va_end(args);
  return result;
}

int icsp_release_pins() {
  gpio_errors_t errors;
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  line_mode(kIcspClockLine, kPalGpioModeLow, &errors);
  line_mode(kIcspResetLine, kPalGpioModeLow, &errors);
  return errors.first;
}

// Four clocks with data low select instruction execution, then the 24 bits follow, lowest first:
// kGoto0x200 starts with nine zeros before its first one. `extra` adds five clocks, needed only by
// the first command after entry.
int icsp_send_command(uint32_t word, int32_t extra) {
  gpio_errors_t errors;
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  for (int i = 0; i < kCommandBits; ++i) {
    clock_pulse(&errors);
  }
  if (extra == 1) {
    for (int i = 0; i < kExtraClocks; ++i) {
      clock_pulse(&errors);
    }
  }
  for (int i = 0; i < kInstructionBits; ++i) {
    data_bit((word >> i) & 1, &errors);
    clock_pulse(&errors);
  }
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  return errors.first;
}

int icsp_read_word(uint16_t* out) {
  gpio_errors_t errors;
  constexpr uint32_t kRegout = 0x1;
  for (int i = 0; i < kCommandBits; ++i) {
    data_bit((kRegout >> i) & 1, &errors);
    clock_pulse(&errors);
  }
  // The line must stop being an output before the chip starts to drive it.
  line_mode(kIcspDataLine, kPalGpioModeInput, &errors);
  for (int i = 0; i < kIdleClocks; ++i) {
    clock_pulse(&errors);
  }
  uint16_t value = 0;
  for (int i = 0; i < kVisiBits; ++i) {
    line_mode(kIcspClockLine, kPalGpioModeHigh, &errors);
    const int level = pal_gpio_read(kIcspDataLine);
    if (level < 0) {
      // An unreadable bit stays 0 in the value and the word is still stored, so callers must look
      // at the result before using it.
      errors.note(-1);
    } else {
      // Sampled while the clock is high, lowest bit first: levels 1, 0, 1 and then zeros give 5.
      value = static_cast<uint16_t>(value | level << i);
    }
    line_mode(kIcspClockLine, kPalGpioModeLow, &errors);
  }
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  *out = value;
  return errors.first;
}

// Takes twice `us` in all and leaves the line high.
int icsp_pulse(int32_t line, uint32_t us) {
  gpio_errors_t errors;
  line_mode(line, kPalGpioModeLow, &errors);
  os_delay_us(us);
  line_mode(line, kPalGpioModeHigh, &errors);
  os_delay_us(us);
  return errors.first;
}

// Reset is raised briefly before being pulled low, so the chip sees a fresh falling edge, and it
// is still low on return.
int icsp_hold_reset() {
  gpio_errors_t errors;
  line_mode(kIcspResetLine, kPalGpioModeHigh, &errors);
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  line_mode(kIcspClockLine, kPalGpioModeLow, &errors);
  os_delay_us(kHoldResetUs);
  line_mode(kIcspResetLine, kPalGpioModeLow, &errors);
  return errors.first;
}

int icsp_enter() {
  gpio_errors_t errors;
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  line_mode(kIcspClockLine, kPalGpioModeLow, &errors);
  line_mode(kIcspResetLine, kPalGpioModeLow, &errors);
  line_mode(kIcspResetLine, kPalGpioModeHigh, &errors);
  line_mode(kIcspResetLine, kPalGpioModeLow, &errors);
  if (errors.first != 0) {
    return errors.first;
  }
  // The key goes highest bit first, the opposite of commands and data. Each bit is set before the
  // clock's rising edge.
  for (int i = kKeyBits - 1; i >= 0; --i) {
    data_bit((kIcspEntryKey >> i) & 1, &errors);
    line_mode(kIcspClockLine, kPalGpioModeLow, &errors);
    line_mode(kIcspClockLine, kPalGpioModeHigh, &errors);
  }
  line_mode(kIcspDataLine, kPalGpioModeLow, &errors);
  line_mode(kIcspClockLine, kPalGpioModeLow, &errors);
  line_mode(kIcspResetLine, kPalGpioModeHigh, &errors);
  if (errors.first != 0) {
    return errors.first;
  }
  os_delay_ms(kEntryPauseMs);
  // Sent on its own because it alone takes the extra clocks; the later commands go through six,
  // which passes 0.
  int result = icsp_send_command(kGoto0x200, 1);
  return result != 0 ? result : six({kGoto0x200, kNop});
}

int icsp_Initialise_Memoire() {
  const int result = six(
      {kGoto0x200, kGoto0x200, kNop, kNvmBulkErase, kMovW10Nvmcon, kSetWr, kNop, kNop, kNop, kNop});
  // Erasing is not polled, so this fixed wait is what keeps the first row write from starting too
  // early.
  os_delay_ms(kBulkErasePauseMs);
  return result;
}

// Fills the latches with the row's 64 instructions, starts the write, waits for it to end and
// reads the row back. Transfer errors, an endless write and a mismatch all return 1; only a
// mismatch is passed to `report`.
int icsp_write_row_with(uint32_t address, const uint32_t* words, icsp_report_t report) {
  if (address % kIcspRowWords != 0) {
    return 1;
  }
  int result =
      six({kGoto0x200, kGoto0x200, kNop, kNvmRowWrite, kMovW10Nvmcon,
           mov_lit((address >> 16) & 0xFF, 0), kMovW0Tblpag, mov_lit(address & 0xFFFF, 7)});
  for (uint32_t group = 0; group < kGroupCount && result == 0; ++group) {
    result = write_group(words + kGroupWords * group);
  }
  if (result == 0) {
    result = six({kSetWr, kNop, kNop, kNop, kNop});
  }
  if (result != 0 || wait_flash(kNvmWrBusy, true) != 0) {
    return 1;
  }
  // Writing used W6 as its source pointer, so it has to be set to the row's start again before
  // reading.
  if (point_at(address) != 0) {
    return 1;
  }
  int verified = 0;
  // Goes on after a mismatch, so one run reports the whole row. Group 3, for example, compares
  // words 12..15 at address + 24.
  for (uint32_t group = 0; group < kGroupCount; ++group) {
    if (verify_group(address + kGroupAddresses * group, words + kGroupWords * group, report) != 0) {
      verified = 1;
    }
  }
  return verified;
}

int icsp_write_config(const uint16_t* words, const uint16_t* masks) {
  // The write pointer runs through the configuration words from the first.
  if (six({mov_lit(0, 7)}) != 0) {
    return 1;
  }
  // Each word is a flash operation of its own. W0 carries first the page and then the value, so
  // both are loaded again each time, while W7 is only advanced by the table write.
  for (size_t i = 0; i < kIcspConfigWords; ++i) {
    if (six({kNvmConfigWrite, kMovW10Nvmcon, mov_lit(kConfigPage, 0), kMovW0Tblpag,
             mov_lit(words[i], 0), kTblwtlW0AtW7Inc, kNop, kSetWr, kNop, kNop}) != 0) {
      return 1;
    }
    os_delay_ms(kConfigWritePauseMs);
    if (wait_flash(kConfigBusy, false) != 0) {
      return 1;
    }
  }
  // Read back through VISI, the read pointer from the first word.
  if (six({mov_lit(kConfigPage, 0), kMovW0Tblpag, mov_lit(0, 6), mov_lit(kVisiAddress, 7), kNop}) !=
      0) {
    return 1;
  }
  int result = 0;
  for (size_t i = 0; i < kIcspConfigWords; ++i) {
    uint16_t value = 0;
    if (six({kTblrdlAtW6IncToAtW7, kNop, kNop}) != 0 || icsp_read_word(&value) != 0 ||
        six({kNop}) != 0) {
      return 1;
    }
    // Bits outside the mask are ignored: with mask 0x00FF, reading 0xFF12 matches a written
    // 0x0012. A mismatch lets the remaining words be read, whereas a transfer error returns at
    // once.
    if ((value & masks[i]) != (words[i] & masks[i])) {
      result = 1;
    }
  }
  return result;
}

// `out` needs room for kIcspBlockWords words. A group whose read fails is still stored and
// reported before the loop ends, so its contents count only when the result is 0.
int icsp_read_block_with(uint32_t address, uint32_t* out, icsp_report_t report) {
  int result = point_at(address);
  for (uint32_t group = 0; group < kIcspBlockWords / kGroupWords && result == 0; ++group) {
    uint16_t packed[6] = {};
    result = read_group(packed);
    uint32_t* words = out + kGroupWords * group;
    unpack_group(packed, words);
    report("i %d %x %x %x %x\n", static_cast<int>(group), words[0], words[1], words[2], words[3]);
  }
  return result;
}

// The text is parsed completely before the erase, so a malformed file leaves the chip's flash as
// it was. The parsed image lives in the shared g_image, so two calls must not overlap.
int icsp_write_hexbuf_with(const char* text, icsp_report_t report) {
  icsp_image_clear(&g_image);
  int bad_line = 0;
  if (icsp_image_parse(text, &g_image, &bad_line) != 0) {
    report("icsp_write_hexbuf: INHX8M hex file format error at line %d\n", bad_line);
    return 1;
  }
  report("debut icsp_Initialise_Memoire\n");
  int result = icsp_Initialise_Memoire();
  report("fin icsp_Initialise_Memoire\n");
  if (result != 0) {
    return result;
  }
  report("ecriture des donnees Programme\n");
  // Every row is written, including those the text does not mention, which hold what clearing the
  // image left there. The first failing row ends the run, before any configuration word is
  // written.
  for (size_t row = 0; row < kIcspRowCount; ++row) {
    const uint32_t address = static_cast<uint32_t>(row) * kIcspRowAddressStep;
    result = icsp_write_row_with(address, g_image.program + row * kIcspRowWords, report);
    if (result != 0) {
      report("erreur ecriture des donnees Programme, adresse = %8x\n", address);
      return result;
    }
  }
  report("ecriture des donnees config\n");
  // Eight characters are reserved per word and a 16-bit value prints as five, a space and four
  // digits, so `used` cannot pass the end of the buffer.
  char line[kIcspConfigWords * 8 + 1] = {};
  size_t used = 0;
  for (size_t i = 0; i < kIcspConfigWords; ++i) {
    used += static_cast<size_t>(
        std::snprintf(line + used, sizeof line - used, " %4x", g_image.config[i]));
  }
  report("%s\n", line);
  result = icsp_write_config(g_image.config, kIcspConfigMasks);
  if (result != 0) {
    report("erreur d'ecriture des donnees config\n");
  }
  return result;
}

int icsp_program(const char* text) {
  int result = icsp_enter();
  if (result == 0) {
    result = icsp_write_hexbuf(text);
  }
  // Done on failure too, so the chip is not left held in reset. The outcome of this request is not
  // part of the result.
  pal_gpio_config(kIcspResetLine, kPalGpioModeHigh);
  return result;
}
