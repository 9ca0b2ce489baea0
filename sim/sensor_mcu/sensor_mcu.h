// The simulated sensor microcontroller on "/dev/ttyPA2". Once out of reset
// with a firmware in its program memory it answers the one-byte commands
// with their fixed-length replies, keeps its production and calibration
// records (a bulk erase of its flash wipes them), and after the start
// command sends a 46-byte frame every 5 ms built from what its sensors sense:
// the airframe model supplies that; until it does, the board lies level and
// at rest. Resync (command 3) pauses the stream, sends exactly eight 0xFF
// and resumes on a frame boundary; no frame ever holds eight 0xFF in a row.
//
// Faults (environment, read at start, and the test interface):
//   KELVANE_SIM_SENSOR_SILENT=1         the board answers nothing, on either port
//   KELVANE_SIM_SENSOR_CORRUPT_FRAME=n  the n-th frame sent (from 1) fails its checksum
//   KELVANE_SIM_SENSOR_VERSION=hex      the chip runs this firmware version (the shipped
//                                       files keep theirs, so the program reprograms it)
//   KELVANE_SIM_SENSOR_ICSP_STUCK=1     the programming data line is stuck at 0
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "flight/sensor_board/adc_frame.h"
#include "flight/sensor_board/pic_records.h"
#include "sim/sensor_mcu/icsp_target.h"
#include "sim/serial/pty_line.h"

namespace sim {

// What the board's sensors sense.
struct SensorInputs {
  double specific_force_mg[3];  // body axes: x forward, y right, z down
  double rates_rad_s[3];        // roll p, pitch q, yaw r
  double ground_mm;             // distance the ultrasound sees below
};

// Level and still on the ground: the accelerometers feel gravity only.
inline constexpr SensorInputs kSensorInputsAtRest = {{0.0, 0.0, -1000.0}, {0.0, 0.0, 0.0}, 150.0};

using SensorInputSource = std::function<SensorInputs()>;

// The raw words of the frame for what the sensors sense.
struct SensorRaw {
  uint16_t accs[kAdcFrameAccs];
  uint16_t gyros[kAdcFrameGyros];
  uint16_t echo;
};
SensorRaw sensor_raw_words(const SensorInputs& inputs);

class SensorMcu {
 public:
  static constexpr const char* kLinePath = "/dev/ttyPA2";
  static constexpr uint8_t kHardVersion = 1;
  static constexpr int kFramePeriodUs = 5000;

  SensorMcu();
  SensorMcu(const SensorMcu&) = delete;
  SensorMcu& operator=(const SensorMcu&) = delete;

  // Opens the line, attaches the programming port to the GPIO bank, writes
  // the shipped firmware files, reads the fault settings and starts the
  // board's thread. Once; later calls return 0. Returns 0 or an errno value.
  int start();

  // The airframe's hand-over; NULL brings the board back to rest.
  void set_input_source(SensorInputSource source);

  // The board as it leaves the factory with the shipped firmware, records
  // and no fault, just out of reset.
  void restore_factory();

  // The chip now holds another firmware version (0: an erased chip).
  void flash_firmware(uint32_t version);
  // The firmware version the chip runs, or 0 when it runs none.
  uint32_t running_version() const;
  bool streaming() const;
  uint64_t frames_sent() const;
  // Command bytes received since the last clear, in order (record data left out).
  std::vector<uint8_t> commands() const;
  void clear_commands();
  int32_t ultrasound_command() const;  // 7 or 8
  // Waits at most timeout_ms until pred() holds for the board; true when it did.
  bool wait_for(const std::function<bool(const SensorMcu&)>& pred, int timeout_ms) const;

  std::array<uint8_t, kPicProductionSize> production() const;
  std::array<uint8_t, kPicCalibrationSize> calibration() const;
  void set_production(const std::array<uint8_t, kPicProductionSize>& record);
  void set_calibration(const std::array<uint8_t, kPicCalibrationSize>& record);
  static std::array<uint8_t, kPicProductionSize> factory_production();
  static std::array<uint8_t, kPicCalibrationSize> factory_calibration();

  // Faults.
  void corrupt_frames(uint32_t count);  // the next count frames
  void set_silent(bool silent);
  // The board ignores a command (no reply, no effect).
  void ignore_command(uint8_t code, bool ignored);
  // The next resync is answered with these bytes instead of the 0xFF run.
  void script_resync_answer(std::vector<uint8_t> answer);

  IcspTarget& icsp() { return icsp_; }
  PtyLine& line() { return line_; }

 private:
  void run();
  void boot_locked();
  void handle_byte_locked(uint8_t byte, std::chrono::steady_clock::time_point now,
                          std::vector<uint8_t>* out);
  void frame_locked(std::vector<uint8_t>* out);
  void mode_changed(IcspTarget::Mode mode);

  PtyLine line_;
  IcspTarget icsp_;
  std::mutex start_mutex_;
  bool started_ = false;
  mutable std::mutex mutex_;
  SensorInputSource source_;
  bool alive_ = false;  // out of reset with a firmware
  uint32_t version_ = 0;
  bool streaming_ = false;
  bool stream_starting_ = false;  // the next frame is one period away
  std::chrono::steady_clock::time_point next_frame_{};
  bool silent_ = false;
  uint16_t sequence_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t corrupt_at_ = 0;  // frame number (from 1) to corrupt, 0 none
  uint32_t corrupt_count_ = 0;
  int32_t ultrasound_command_ = 8;
  uint32_t echo_phase_ = 0;
  std::vector<uint8_t> commands_;
  std::set<uint8_t> ignored_;
  std::vector<uint8_t> resync_answer_;
  bool resync_scripted_ = false;
  int32_t collecting_ = 0;  // command whose record data is arriving
  std::vector<uint8_t> record_data_;
  std::chrono::steady_clock::time_point collect_started_{};
  std::array<uint8_t, kPicProductionSize> production_{};
  std::array<uint8_t, kPicCalibrationSize> calibration_{};
};

// The board's one microcontroller, made once and never destroyed.
SensorMcu& sensor_mcu();

}  // namespace sim

// Starts the simulated sensor microcontroller (after the GPIO bank exists).
// Returns 0 or an errno value.
int sim_sensor_mcu_start();
