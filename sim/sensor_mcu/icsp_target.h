// The sensor microcontroller's side of its in-circuit programming port, on
// the simulated GPIO lines 130 (PGD, data), 131 (PGC, clock) and 132 (MCLR,
// reset, held low = reset; a pull-up keeps it high while nothing drives it).
//
// With MCLR low the chip shifts the data line in on each rising clock edge;
// MCLR rising after the 32-bit entry key enters programming mode, otherwise
// the chip runs its program. In programming mode each command is 4 bits, least
// significant first: SIX (0000) takes a 24-bit instruction and executes it
// (the first SIX after entry has five extra clocks), REGOUT (0001) gives 8
// idle clocks and shifts the 16-bit VISI register out, least significant bit
// first, one bit per rising edge. The instructions a programmer uses are
// executed against a small model of the chip: the working registers and the
// NVMCON, TBLPAG and VISI registers, table reads and writes through the write
// latches, and the flash operations started by NVMCON's WR bit (bulk erase,
// row write, configuration write).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "flight/sensor_board/icsp_image.h"
#include "sim/devices/gpio_bank.h"

namespace sim {

class IcspTarget {
 public:
  static constexpr int32_t kDataLine = 130;
  static constexpr int32_t kClockLine = 131;
  static constexpr int32_t kResetLine = 132;
  static constexpr uint32_t kEntryKey = 0x4D434851;
  static constexpr uint32_t kErasedWord = 0xFFFFFF;
  static constexpr uint16_t kConfigMask = 0x00FF;

  enum class Mode { kReset, kRunning, kProgramming };
  // Called on the thread that moved the reset line, outside the target's lock.
  using ModeHook = std::function<void(Mode mode)>;
  using EraseHook = std::function<void()>;

  IcspTarget();
  ~IcspTarget();
  IcspTarget(const IcspTarget&) = delete;
  IcspTarget& operator=(const IcspTarget&) = delete;

  // Watches the bank's three lines and pulls the reset line up.
  void attach(GpioBank* bank);
  void detach();
  void on_mode_change(ModeHook hook);
  void on_bulk_erase(EraseHook hook);

  Mode mode() const;
  // The chip's memories, as if programmed with an image (24 bits kept).
  void load(const icsp_image_t& image);
  std::vector<uint32_t> program() const;
  std::array<uint16_t, kIcspConfigWords> config() const;

  // Faults: a data line stuck at 0 (the programmer reads zeros and the chip
  // takes zeros); an absent chip (nothing answers on the port).
  void set_data_stuck_low(bool stuck);
  void set_absent(bool absent);

  struct Counters {
    uint32_t entries;  // programming-mode entries
    uint32_t bulk_erases;
    uint32_t rows_written;
    uint32_t config_writes;
    uint32_t unknown_instructions;
  };
  Counters counters() const;
  void clear_counters();

 private:
  enum class Phase { kCommand, kExtraClocks, kSixData, kRegoutIdle, kRegoutData };
  struct Latch {
    uint16_t low = 0xFFFF;
    uint8_t high = 0xFF;
  };

  void clock_changed(int32_t level);
  void reset_changed(int32_t level);
  // Each returns true when the chip drives the data line to `*bit`.
  bool programming_edge(uint32_t data, int32_t* bit);
  void execute(uint32_t op);
  void table(uint32_t op);
  void flash_operation();
  uint16_t effective(uint32_t mode, uint32_t reg, uint16_t size);
  uint16_t w(uint32_t n) const;
  void set_w(uint32_t n, uint16_t value);
  uint16_t read_ram(uint16_t address, bool byte);
  void write_ram(uint16_t address, uint16_t value, bool byte);
  uint16_t read_program(uint32_t address, bool high, bool byte) const;
  void write_latch(uint32_t address, uint16_t value, bool high, bool byte);

  GpioBank* bank_ = nullptr;
  std::vector<int> watches_;
  mutable std::mutex mutex_;
  ModeHook mode_hook_;
  EraseHook erase_hook_;
  Mode mode_ = Mode::kRunning;
  int32_t clock_level_ = 0;
  int32_t reset_level_ = 1;
  uint32_t key_ = 0;
  bool first_six_ = true;
  Phase phase_ = Phase::kCommand;
  uint32_t shift_ = 0;
  int bits_ = 0;
  bool stuck_low_ = false;
  bool absent_ = false;
  std::array<uint32_t, kIcspProgramWords> program_{};
  std::array<uint16_t, kIcspConfigWords> config_{};
  std::array<uint8_t, 0x800> ram_{};
  std::map<uint32_t, Latch> latches_;
  int nvm_busy_reads_ = 0;
  Counters counters_{};
};

}  // namespace sim
