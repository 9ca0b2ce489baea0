/*
 * Plays the programming side of a microcontroller that is written over clock, data and reset
 * lines. The bank's watchers bring the clock and reset changes here: a key clocked in during reset
 * selects programming mode when reset is released, and from then on rising clock edges are
 * gathered into commands and 24-bit instructions. The instructions run on a data memory that also
 * holds the working registers, and reach the flash arrays through table reads, write latches and a
 * control register. mutex_ guards this state, and hooks are called after it is released.
 */
#include "sim/sensor_mcu/icsp_target.h"

namespace sim {

namespace {

// Registers of the chip's data memory (byte addresses); the working
// registers W0..W15 are its first 32 bytes.
constexpr uint16_t kTblpag = 0x0032;
constexpr uint16_t kNvmcon = 0x0760;
constexpr uint16_t kVisi = 0x0784;
constexpr uint16_t kNvmconWr = 0x8000;
constexpr uint16_t kNvmOperationMask = 0x407F;  // WREN, ERASE, NVMOP
constexpr uint16_t kNvmBulkErase = 0x404F;
constexpr uint16_t kNvmRowWrite = 0x4001;
constexpr uint16_t kNvmConfigWrite = 0x4000;
constexpr uint32_t kConfigBase = 0xF80000;
constexpr int kCommandBits = 4;
constexpr int kExtraClocks = 5;
constexpr int kInstructionBits = 24;
constexpr int kIdleClocks = 8;
constexpr int kVisiBits = 16;
constexpr uint32_t kCommandSix = 0x0;
constexpr uint32_t kCommandRegout = 0x1;

}  // namespace

IcspTarget::IcspTarget() {
  program_.fill(kErasedWord);
  config_.fill(kConfigMask);
}

IcspTarget::~IcspTarget() {
  detach();
}

void IcspTarget::attach(GpioBank* bank) {
  detach();
  bank->drive(kResetLine, 1);
  {
    std::lock_guard lock(mutex_);
    bank_ = bank;
    // The handlers ignore a report that equals the last known level, so they need the present
    // levels before the first watch is added.
    clock_level_ = bank->level(kClockLine);
    reset_level_ = bank->level(kResetLine);
    mode_ = reset_level_ != 0 ? Mode::kRunning : Mode::kReset;
  }
  watches_.push_back(
      bank->watch(kClockLine, [this](int32_t, GpioLine line) { clock_changed(line.level); }));
  watches_.push_back(
      bank->watch(kResetLine, [this](int32_t, GpioLine line) { reset_changed(line.level); }));
}

void IcspTarget::detach() {
  if (bank_ != nullptr) {
    // unwatch is called without mutex_: a watcher takes mutex_ while the bank holds its watch
    // lock, so the opposite order could deadlock.
    for (int id : watches_) {
      bank_->unwatch(id);
    }
  }
  watches_.clear();
  std::lock_guard lock(mutex_);
  bank_ = nullptr;
}

void IcspTarget::on_mode_change(ModeHook hook) {
  std::lock_guard lock(mutex_);
  mode_hook_ = std::move(hook);
}

void IcspTarget::on_bulk_erase(EraseHook hook) {
  std::lock_guard lock(mutex_);
  erase_hook_ = std::move(hook);
}

IcspTarget::Mode IcspTarget::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void IcspTarget::load(const icsp_image_t& image) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kIcspProgramWords; ++i) {
    // The masks drop bits that an erased word does not have, so program() and config() never
    // return them.
    program_[i] = image.program[i] & kErasedWord;
  }
  for (size_t i = 0; i < kIcspConfigWords; ++i) {
    config_[i] = image.config[i] & kConfigMask;
  }
}

std::vector<uint32_t> IcspTarget::program() const {
  std::lock_guard lock(mutex_);
  return {program_.begin(), program_.end()};
}

std::array<uint16_t, kIcspConfigWords> IcspTarget::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void IcspTarget::set_data_stuck_low(bool stuck) {
  std::lock_guard lock(mutex_);
  stuck_low_ = stuck;
}

void IcspTarget::set_absent(bool absent) {
  std::lock_guard lock(mutex_);
  absent_ = absent;
}

IcspTarget::Counters IcspTarget::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void IcspTarget::clear_counters() {
  std::lock_guard lock(mutex_);
  counters_ = {};
}

void IcspTarget::clock_changed(int32_t level) {
  bool drive = false;
  int32_t bit = 0;
  bool erased = false;
  EraseHook erase_hook;
  GpioBank* bank = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (level == clock_level_ || bank_ == nullptr) {
      return;
    }
    clock_level_ = level;
    // Data is sampled on rising edges only; the falling level is stored above so that the next
    // rise is seen as a change.
    if (level == 0 || absent_) {
      return;
    }
    bank = bank_;
    const uint32_t data = !stuck_low_ && bank_->level(kDataLine) != 0 ? 1 : 0;
    if (mode_ == Mode::kReset) {
      // Key bits arrive most significant first, while commands and instructions arrive least
      // significant first.
      key_ = key_ << 1 | data;
    } else if (mode_ == Mode::kProgramming) {
      const uint32_t erases = counters_.bulk_erases;
      drive = programming_edge(data, &bit);
      // The erase happens deep inside execute, so it is noticed by its counter, and the hook is
      // copied to be run after unlocking.
      erased = counters_.bulk_erases != erases;
      erase_hook = erase_hook_;
    }
  }
  // Lines are driven, and hooks run, outside the lock: the bank calls its
  // watchers with its own watch lock held.
  if (drive) {
    bank->drive(kDataLine, bit);
  }
  if (erased && erase_hook) {
    erase_hook();
  }
}

void IcspTarget::reset_changed(int32_t level) {
  Mode mode;
  ModeHook hook;
  {
    std::lock_guard lock(mutex_);
    if (level == reset_level_ || bank_ == nullptr) {
      return;
    }
    reset_level_ = level;
    if (level == 0) {
      mode = Mode::kReset;
    } else if (key_ == kEntryKey && !absent_) {
      mode = Mode::kProgramming;
      ++counters_.entries;
      // Entry starts a fresh session: parser, data memory and latches are cleared, while program
      // and configuration words stay.
      first_six_ = true;
      phase_ = Phase::kCommand;
      shift_ = 0;
      bits_ = 0;
      ram_.fill(0);
      latches_.clear();
      nvm_busy_reads_ = 0;
    } else {
      mode = Mode::kRunning;
    }
    // Cleared at both reset edges, so only bits clocked during the current reset can make up the
    // key.
    key_ = 0;
    if (mode == mode_) {
      return;
    }
    mode_ = mode;
    hook = mode_hook_;
  }
  if (hook) {
    hook(mode);
  }
}

// Takes one rising edge and returns true when the data line must be driven with *bit. A SIX
// command takes 4 + 24 clocks, and the first one after entry has 5 more before its instruction; a
// REGOUT takes 4 + 8 + 16.
bool IcspTarget::programming_edge(uint32_t data, int32_t* bit) {
  switch (phase_) {
    case Phase::kCommand:
      shift_ |= data << bits_;
      if (++bits_ == kCommandBits) {
        const uint32_t command = shift_;
        shift_ = 0;
        bits_ = 0;
        // Any other command value leaves the phase as it is, so the next four bits are read as a
        // new command.
        if (command == kCommandSix) {
          phase_ = first_six_ ? Phase::kExtraClocks : Phase::kSixData;
          first_six_ = false;
        } else if (command == kCommandRegout) {
          phase_ = Phase::kRegoutIdle;
        }
      }
      return false;
    case Phase::kExtraClocks:
      if (++bits_ == kExtraClocks) {
        bits_ = 0;
        phase_ = Phase::kSixData;
      }
      return false;
    case Phase::kSixData:
      shift_ |= data << bits_;
      if (++bits_ == kInstructionBits) {
        const uint32_t op = shift_;
        shift_ = 0;
        bits_ = 0;
        phase_ = Phase::kCommand;
        execute(op);
      }
      return false;
    case Phase::kRegoutIdle:
      if (++bits_ == kIdleClocks) {
        bits_ = 0;
        // The value is taken once here, so the 16 output bits come from one reading.
        shift_ = read_ram(kVisi, false);
        phase_ = Phase::kRegoutData;
      }
      return false;
    case Phase::kRegoutData:
      *bit = stuck_low_ ? 0 : static_cast<int32_t>((shift_ >> bits_) & 1);
      if (++bits_ == kVisiBits) {
        bits_ = 0;
        shift_ = 0;
        phase_ = Phase::kCommand;
      }
      return true;
  }
  return false;
}

void IcspTarget::execute(uint32_t op) {
  if (op == 0 || (op & 0xFF0000) == 0x040000) {
    return;  // NOP; GOTO only moves the program counter
  }
  if ((op & 0xF00000) == 0x200000) {  // MOV #lit16, Wn
    // 0x2ABCD1 puts 0xABCD into W1.
    set_w(op & 0xF, static_cast<uint16_t>((op >> 4) & 0xFFFF));
    return;
  }
  // The field holds a word number: 0x883B01 has 0x03B0 there, which doubles to 0x0760, so W1 goes
  // to the NVM control register.
  const uint16_t file = static_cast<uint16_t>(((op >> 4) & 0x7FFF) << 1);
  if ((op & 0xF80000) == 0x880000) {  // MOV Wn, f
    write_ram(file, w(op & 0xF), false);
    return;
  }
  if ((op & 0xF80000) == 0x800000) {  // MOV f, Wn
    uint16_t value = read_ram(file, false);
    // Models the wait for a flash operation: with nvm_busy_reads_ at 1, the first read still shows
    // the WR bit and the second clears it in the value and in memory, so a polling loop ends.
    if (file == kNvmcon && (value & kNvmconWr) != 0) {
      if (nvm_busy_reads_ > 0) {
        --nvm_busy_reads_;
      } else {
        value = static_cast<uint16_t>(value & ~kNvmconWr);
        write_ram(kNvmcon, value, false);
      }
    }
    set_w(op & 0xF, value);
    return;
  }
  if ((op & 0xFF0000) == 0xA80000) {  // BSET.B f, #b
    const uint16_t address = static_cast<uint16_t>(op & 0x1FFF);
    const uint32_t bit = (op >> 13) & 7;
    write_ram(address, static_cast<uint16_t>(read_ram(address, true) | 1u << bit), true);
    // WR is bit 15 of the control word, which is bit 7 of its odd byte at 0x0761. Only this
    // instruction starts a flash operation; a MOV that sets the bit does not.
    if (address == kNvmcon + 1 && bit == 7) {
      flash_operation();
    }
    return;
  }
  if ((op & 0xFF8000) == 0xEB0000) {  // CLR Wd (.B clears the low byte)
    const uint32_t reg = (op >> 7) & 0xF;
    set_w(reg, (op & 0x4000) != 0 ? static_cast<uint16_t>(w(reg) & 0xFF00) : 0);
    return;
  }
  if ((op & 0xFE0000) == 0xBA0000) {
    table(op);
    return;
  }
  ++counters_.unknown_instructions;
}

// Moves a byte or word between program space and a register or data memory. The program address is
// the page register's low byte above a 16-bit offset: page 0xF8 with offset 2 is 0xF80002.
void IcspTarget::table(uint32_t op) {
  const bool write = (op & 0x010000) != 0;
  const bool high = (op & 0x8000) != 0;
  const bool byte = (op & 0x4000) != 0;
  const uint32_t dest_mode = (op >> 11) & 7;
  const uint32_t dest = (op >> 7) & 0xF;
  const uint32_t source_mode = (op >> 4) & 7;
  const uint32_t source = op & 0xF;
  const uint16_t size = byte ? 1 : 2;
  const uint32_t page = static_cast<uint32_t>(read_ram(kTblpag, false) & 0xFF) << 16;
  if (!write) {
    // The source register is stepped before the destination is worked out, which matters when both
    // operands use the same register.
    const uint16_t from = source_mode == 0 ? w(source) : effective(source_mode, source, size);
    const uint16_t value = read_program(page | from, high, byte);
    if (dest_mode == 0) {
      set_w(dest, byte ? static_cast<uint16_t>((w(dest) & 0xFF00) | value) : value);
    } else {
      write_ram(effective(dest_mode, dest, size), value, byte);
    }
    return;
  }
  uint16_t value;
  if (source_mode == 0) {
    value = byte ? static_cast<uint16_t>(w(source) & 0xFF) : w(source);
  } else {
    value = read_ram(effective(source_mode, source, size), byte);
  }
  const uint16_t to = dest_mode == 0 ? w(dest) : effective(dest_mode, dest, size);
  write_latch(page | to, value, high, byte);
}

// Runs the operation chosen in the control register on the latches. The latches are emptied and
// the busy state is set even when the operation matches none of the three.
void IcspTarget::flash_operation() {
  const uint16_t operation = read_ram(kNvmcon, false) & kNvmOperationMask;
  if (operation == kNvmBulkErase) {
    program_.fill(kErasedWord);
    config_.fill(kConfigMask);
    ++counters_.bulk_erases;
  } else if (operation == kNvmRowWrite) {
    // Flash only clears bits: a row written without an erase is damaged.
    for (const auto& [address, latch] : latches_) {
      // A program word spans two addresses: address 0x100 is word 0x80.
      const uint32_t index = address / 2;
      if (address < kConfigBase && index < kIcspProgramWords) {
        program_[index] &= static_cast<uint32_t>(latch.high) << 16 | latch.low;
      }
    }
    ++counters_.rows_written;
  } else if (operation == kNvmConfigWrite) {
    for (const auto& [address, latch] : latches_) {
      // Below the base the subtraction wraps to a large number; the address test that follows
      // rejects those entries.
      const uint32_t index = (address - kConfigBase) / 2;
      if (address >= kConfigBase && index < kIcspConfigWords) {
        // Configuration words are replaced, not ANDed like program words.
        config_[index] = latch.low & kConfigMask;
      }
    }
    ++counters_.config_writes;
  }
  latches_.clear();
  nvm_busy_reads_ = 1;
}

// Returns the data address of an indirect operand and steps its register. With the register at
// 0x0800 and size 2, mode 3 returns 0x0800 and leaves 0x0802, while mode 5 returns 0x0802.
uint16_t IcspTarget::effective(uint32_t mode, uint32_t reg, uint16_t size) {
  const uint16_t at = w(reg);
  switch (mode) {
    case 2:  // [Wn--]
      set_w(reg, static_cast<uint16_t>(at - size));
      return at;
    case 3:  // [Wn++]
      set_w(reg, static_cast<uint16_t>(at + size));
      return at;
    case 4:  // [--Wn]
      set_w(reg, static_cast<uint16_t>(at - size));
      return w(reg);
    case 5:  // [++Wn]
      set_w(reg, static_cast<uint16_t>(at + size));
      return w(reg);
    default:  // [Wn]
      return at;
  }
}

uint16_t IcspTarget::w(uint32_t n) const {
  // Registers are bytes of ram_, low byte first, so a memory write to address 2 changes W1 too.
  return static_cast<uint16_t>(ram_[2 * n] | ram_[2 * n + 1] << 8);
}

void IcspTarget::set_w(uint32_t n, uint16_t value) {
  ram_[2 * n] = static_cast<uint8_t>(value & 0xFF);
  ram_[2 * n + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t IcspTarget::read_ram(uint16_t address, bool byte) {
  if (byte) {
    return address < ram_.size() ? ram_[address] : 0;
  }
  // Word access ignores the lowest address bit. Outside the memory a read gives 0 and write_ram
  // drops the value.
  const uint16_t at = static_cast<uint16_t>(address & ~1u);
  return at + 1u < ram_.size() ? static_cast<uint16_t>(ram_[at] | ram_[at + 1] << 8) : 0;
}

void IcspTarget::write_ram(uint16_t address, uint16_t value, bool byte) {
  if (byte) {
    if (address < ram_.size()) {
      ram_[address] = static_cast<uint8_t>(value & 0xFF);
    }
    return;
  }
  const uint16_t at = static_cast<uint16_t>(address & ~1u);
  if (at + 1u < ram_.size()) {
    ram_[at] = static_cast<uint8_t>(value & 0xFF);
    ram_[at + 1] = static_cast<uint8_t>(value >> 8);
  }
}

// For a word 0x123456 the low half is 0x3456 and the high half 0x12; byte reads of the low half
// give 0x56 at the even address and 0x34 at the odd one. Past the program array an erased word is
// read, past the configuration words 0.
uint16_t IcspTarget::read_program(uint32_t address, bool high, bool byte) const {
  uint32_t low_word;
  uint32_t upper;
  if (address >= kConfigBase) {
    const uint32_t index = (address - kConfigBase) / 2;
    low_word = index < kIcspConfigWords ? config_[index] : 0;
    upper = 0;
  } else {
    const uint32_t index = address / 2;
    const uint32_t word = index < kIcspProgramWords ? program_[index] : kErasedWord;
    low_word = word & 0xFFFF;
    upper = (word >> 16) & 0xFF;
  }
  const bool odd = (address & 1) != 0;
  if (!high) {
    return static_cast<uint16_t>(byte ? (odd ? low_word >> 8 : low_word & 0xFF) : low_word);
  }
  // The upper byte's odd address is the phantom byte, which reads 0.
  return static_cast<uint16_t>(byte && odd ? 0 : upper);
}

void IcspTarget::write_latch(uint32_t address, uint16_t value, bool high, bool byte) {
  const bool odd = (address & 1) != 0;
  if (high && byte && odd) {
    return;  // the phantom byte
  }
  // The low and high writes of one word meet in the entry for its even address, in either order,
  // since each changes its own part alone.
  Latch& latch = latches_[address & ~1u];
  if (high) {
    latch.high = static_cast<uint8_t>(value & 0xFF);
  } else if (!byte) {
    latch.low = value;
  } else if (odd) {
    latch.low = static_cast<uint16_t>((latch.low & 0x00FF) | (value & 0xFF) << 8);
  } else {
    latch.low = static_cast<uint16_t>((latch.low & 0xFF00) | (value & 0xFF));
  }
}

}  // namespace sim
