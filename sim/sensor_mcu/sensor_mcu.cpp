/*
 * Plays the sensor board on its line: a detached thread reads command bytes, answers them and
 * sends measurement frames on a fixed period. Whether it runs at all depends on the programming
 * port, whose mode changes stop the firmware or boot it again from whatever program memory then
 * holds. The thread, the port's hooks and the test controls share state under mutex_, which the
 * thread releases while it reads or writes the line. Methods ending in _locked expect the caller
 * to hold that mutex.
 */
#include "sim/sensor_mcu/sensor_mcu.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "board/sim/sim_thread.h"
#include "sim/devices/sim_devices.h"
#include "sim/sensor_mcu/sensor_firmware.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Raw units of the board with the default calibration.
constexpr double kAccZero = 2048.0;   // counts at 0 mg, 1 count per mg
constexpr double kGyroZero = 1662.0;  // counts at rest
constexpr double kGyroXYRadPerCount = 0.00689405063;
constexpr double kGyroZRadPerCount = 0.00362155819;
constexpr double kGyro110RadPerCount = 0.00152716308;
constexpr double kEchoMmPerCount = 0.272;
constexpr double kAdcMaxCount = 4095.0;  // 12-bit converters
constexpr uint16_t kTemperatureWord = 512;
// One frame in 8 carries a new echo at 25 Hz (command 8), one in 9 at 22.22 Hz.
constexpr uint32_t kEchoEvery25Hz = 8;
constexpr uint32_t kEchoEvery22Hz = 9;
constexpr uint8_t kResyncByte = 0xFF;
constexpr int kResyncRun = 8;
constexpr uint8_t kTestReply[] = {1, 2, 3, 4, 5, 6};
// A gyro byte: a flipped bit there fails the checksum and never makes 0xFF runs.
constexpr size_t kCorruptByte = 10;
constexpr auto kFramePeriod = std::chrono::microseconds(SensorMcu::kFramePeriodUs);
// Later than this, the board drops the frames it missed instead of bursting.
constexpr auto kFrameCatchUp = std::chrono::milliseconds(50);
// Record data that stops arriving is given up.
constexpr auto kRecordDataTimeout = std::chrono::milliseconds(100);
constexpr int kIdlePollMs = 10;
constexpr uint32_t kCalibrationRecordVersion = 0x40027;
// The oldest command bytes are forgotten past this many.
constexpr size_t kCommandLogLimit = 100000;

// Rounds to the nearest count and saturates like a converter: 5048 becomes 4095 and a negative
// value 0. Non-finite input is caught first because clamp passes NaN through and lround has no
// defined result for it; infinity therefore gives 0, not the maximum.
uint16_t count_of(double value, double max) {
  if (!std::isfinite(value)) {
    return 0;
  }
  return static_cast<uint16_t>(std::lround(std::clamp(value, 0.0, max)));
}

// Unset, empty and non-numeric text all give 0, so callers treat 0 as no setting.
uint32_t env_number(const char* name, int base) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0'
             ? static_cast<uint32_t>(std::strtoul(text, nullptr, base))
             : 0;
}

void append(std::vector<uint8_t>* out, const uint8_t* bytes, size_t count) {
  out->insert(out->end(), bytes, bytes + count);
}

}  // namespace

// Axes 1 and 2 are subtracted, which the negative gains in factory_production() undo. The last two
// gyro words repeat the first two rates at a finer scale: 1 rad/s on axis 0 reads 1807 in word 0
// and 2317 in word 3. The finer words saturate sooner, at about 3.7 rad/s upward against 16.8.
SensorRaw sensor_raw_words(const SensorInputs& in) {
  SensorRaw raw{};
  raw.accs[0] = count_of(kAccZero + in.specific_force_mg[0], kAdcMaxCount);
  raw.accs[1] = count_of(kAccZero - in.specific_force_mg[1], kAdcMaxCount);
  raw.accs[2] = count_of(kAccZero - in.specific_force_mg[2], kAdcMaxCount);
  raw.gyros[0] = count_of(kGyroZero + in.rates_rad_s[0] / kGyroXYRadPerCount, kAdcMaxCount);
  raw.gyros[1] = count_of(kGyroZero - in.rates_rad_s[1] / kGyroXYRadPerCount, kAdcMaxCount);
  raw.gyros[2] = count_of(kGyroZero - in.rates_rad_s[2] / kGyroZRadPerCount, kAdcMaxCount);
  raw.gyros[3] = count_of(kGyroZero + in.rates_rad_s[0] / kGyro110RadPerCount, kAdcMaxCount);
  raw.gyros[4] = count_of(kGyroZero - in.rates_rad_s[1] / kGyro110RadPerCount, kAdcMaxCount);
  raw.echo = count_of(in.ground_mm / kEchoMmPerCount, kAdcEchoMask);
  return raw;
}

SensorMcu::SensorMcu() {
  production_ = factory_production();
  calibration_ = factory_calibration();
}

// Concurrent callers are serialised, and once a start has succeeded further calls return 0 without
// making a second thread.
int SensorMcu::start() {
  std::lock_guard start_lock(start_mutex_);
  if (started_) {
    return 0;
  }
  int result = line_.open(kLinePath);
  if (result != 0) {
    return result;
  }
  // The hooks are set before attach() so that no reset edge seen by the port goes unhandled.
  icsp_.on_mode_change([this](IcspTarget::Mode mode) { mode_changed(mode); });
  // A bulk erase also wipes both records to 0xFF; they stay so until commands 13 and 18 or a
  // setter write them again.
  icsp_.on_bulk_erase([this] {
    std::lock_guard lock(mutex_);
    production_.fill(0xFF);
    calibration_.fill(0xFF);
  });
  icsp_.attach(&gpio_bank());
  result = sensor_firmware_write_files(kSensorFirmwareVersion);
  if (result != 0) {
    return result;
  }
  // Read as hexadecimal, so "40030" selects 0x40030.
  const uint32_t version = env_number("KELVANE_SIM_SENSOR_VERSION", 16);
  flash_firmware(version != 0 ? version : kSensorFirmwareVersion);
  set_silent(env_number("KELVANE_SIM_SENSOR_SILENT", 10) != 0);
  icsp_.set_data_stuck_low(env_number("KELVANE_SIM_SENSOR_ICSP_STUCK", 10) != 0);
  {
    std::lock_guard lock(mutex_);
    corrupt_at_ = env_number("KELVANE_SIM_SENSOR_CORRUPT_FRAME", 10);
  }
  pthread_t thread;
  result = start_hardware_thread(&thread, [this] { run(); });
  if (result != 0) {
    return result;
  }
  pthread_detach(thread);
  started_ = true;
  return 0;
}

void SensorMcu::set_input_source(SensorInputSource source) {
  std::lock_guard lock(mutex_);
  // frame_locked() calls the source with mutex_ held, so a slow source delays other users of the
  // lock as well as the frames.
  source_ = std::move(source);
}

// The calls that take mutex_ themselves come before the lock is taken here. The input source and
// the count of sent frames are kept.
void SensorMcu::restore_factory() {
  icsp_.set_data_stuck_low(false);
  icsp_.clear_counters();
  set_silent(false);
  flash_firmware(kSensorFirmwareVersion);
  std::lock_guard lock(mutex_);
  production_ = factory_production();
  calibration_ = factory_calibration();
  ignored_.clear();
  resync_scripted_ = false;
  corrupt_at_ = 0;
  corrupt_count_ = 0;
  commands_.clear();
}

// Replaces program memory directly, without the programming port; version 0 loads a cleared image
// with no identity words. The chip boots at once only if it is out of reset. Otherwise it stays
// stopped until mode_changed() reports that it runs.
void SensorMcu::flash_firmware(uint32_t version) {
  auto image = std::make_unique<icsp_image_t>();
  if (version != 0) {
    sensor_firmware_image(version, image.get());
  } else {
    icsp_image_clear(image.get());
  }
  icsp_.load(*image);
  std::lock_guard lock(mutex_);
  if (icsp_.mode() == IcspTarget::Mode::kRunning) {
    boot_locked();
  } else {
    alive_ = false;
    streaming_ = false;
  }
}

uint32_t SensorMcu::running_version() const {
  std::lock_guard lock(mutex_);
  // version_ keeps its old value while the chip is held in reset, so alive_ decides whether it
  // counts.
  return alive_ ? version_ : 0;
}

bool SensorMcu::streaming() const {
  std::lock_guard lock(mutex_);
  return alive_ && streaming_;
}

uint64_t SensorMcu::frames_sent() const {
  std::lock_guard lock(mutex_);
  return frames_sent_;
}

std::vector<uint8_t> SensorMcu::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void SensorMcu::clear_commands() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

int32_t SensorMcu::ultrasound_command() const {
  std::lock_guard lock(mutex_);
  return ultrasound_command_;
}

// Polls about every millisecond without holding mutex_, so the predicate can use the locking
// accessors. It is tested before the deadline, hence at least once even with a timeout of 0, and
// once more after the last sleep.
bool SensorMcu::wait_for(const std::function<bool(const SensorMcu&)>& pred, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred(*this)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::array<uint8_t, kPicProductionSize> SensorMcu::production() const {
  std::lock_guard lock(mutex_);
  return production_;
}

std::array<uint8_t, kPicCalibrationSize> SensorMcu::calibration() const {
  std::lock_guard lock(mutex_);
  return calibration_;
}

void SensorMcu::set_production(const std::array<uint8_t, kPicProductionSize>& record) {
  std::lock_guard lock(mutex_);
  production_ = record;
}

void SensorMcu::set_calibration(const std::array<uint8_t, kPicCalibrationSize>& record) {
  std::lock_guard lock(mutex_);
  calibration_ = record;
}

std::array<uint8_t, kPicProductionSize> SensorMcu::factory_production() {
  // The factory calibration of the raw units above, which is also the
  // configuration's default.
  const pic_production_values_t values = {
      {-2048.0f, 2048.0f, 2048.0f}, {1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, -1.0f},
      {1662.5f, 1662.5f, 1662.5f},  {0.00689405063f, -0.00689405063f, -0.00362155819f},
      {1662.5f, 1662.5f},           {0.00152716308f, -0.00152716308f},
      {4.0f, 4.0f, 0.5f},           500,
  };
  pic_production_record_t record{};
  pic_production_encode(values, &record);
  std::array<uint8_t, kPicProductionSize> bytes{};
  std::copy(std::begin(record.bytes), std::end(record.bytes), bytes.begin());
  return bytes;
}

std::array<uint8_t, kPicCalibrationSize> SensorMcu::factory_calibration() {
  std::array<uint8_t, kPicCalibrationSize> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Neighbouring bytes differ by 7 (0x30, 0x37, 0x3E), so a record read back shifted by one byte
    // does not match. The cast wraps modulo 256.
    bytes[i] = static_cast<uint8_t>(0x30 + 7 * i);
  }
  return bytes;
}

void SensorMcu::corrupt_frames(uint32_t count) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier request instead of adding to it.
  corrupt_count_ = count;
}

// Silences both the programming port and the line. The firmware state is kept, so a stream that
// was on resumes when silence ends.
void SensorMcu::set_silent(bool silent) {
  icsp_.set_absent(silent);
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void SensorMcu::ignore_command(uint8_t code, bool ignored) {
  std::lock_guard lock(mutex_);
  if (ignored) {
    ignored_.insert(code);
  } else {
    ignored_.erase(code);
  }
}

void SensorMcu::script_resync_answer(std::vector<uint8_t> answer) {
  std::lock_guard lock(mutex_);
  resync_answer_ = std::move(answer);
  // A separate flag, so an empty answer can be scripted too: the next resync then gets no reply.
  // It serves one resync only.
  resync_scripted_ = true;
}

// Runs on the thread that moved the reset line. Reset and programming mode both stop the firmware.
void SensorMcu::mode_changed(IcspTarget::Mode mode) {
  std::lock_guard lock(mutex_);
  if (mode == IcspTarget::Mode::kRunning) {
    boot_locked();
  } else {
    alive_ = false;
    streaming_ = false;
  }
}

// Out of reset: the firmware in program memory runs, silent until started.
void SensorMcu::boot_locked() {
  // This takes the port's own lock while mutex_ is held. The port calls its mode hook outside that
  // lock, so the two are not taken in the opposite order there.
  const std::vector<uint32_t> program = icsp_.program();
  version_ = sensor_firmware_version(program.data(), program.size());
  // Erased or damaged program memory gives version 0, and the board then stays dead: no replies
  // and no frames.
  alive_ = version_ != 0;
  // Only what the firmware holds in working memory is reset. The two records, the command log and
  // the frame count survive a reboot.
  streaming_ = false;
  stream_starting_ = false;
  collecting_ = 0;
  record_data_.clear();
  sequence_ = 0;
  echo_phase_ = 0;
  ultrasound_command_ = 8;
}

void SensorMcu::run() {
  uint8_t buffer[256];
  for (;;) {
    int timeout_ms = kIdlePollMs;
    {
      std::lock_guard lock(mutex_);
      if (alive_ && !silent_ && streaming_ && !stream_starting_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(next_frame_ - Clock::now());
        timeout_ms =
            static_cast<int>(std::clamp<int64_t>((left.count() + 999) / 1000, 0, kIdlePollMs));
      }
    }
    // Waits without the lock, so accessors and hooks are not held up. The timeout also bounds how
    // long a change made by another thread goes unnoticed.
    const ssize_t count = line_.read(buffer, sizeof buffer, timeout_ms);
    if (count < 0) {
      // Keeps a failing line from turning the loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      if (!alive_ || silent_) {
        continue;  // what reaches a board in reset, or an absent one, is lost
      }
      for (ssize_t i = 0; i < count; ++i) {
        handle_byte_locked(buffer[i], now, &out);
      }
      // The limit runs from the command byte, not from the last data byte. Giving up drops the
      // partial record, and later bytes count as commands again.
      if (collecting_ != 0 && now - collect_started_ > kRecordDataTimeout) {
        collecting_ = 0;
      }
      if (streaming_) {
        // After a start or a resync the first frame comes a full period later, so it does not
        // follow straight on the reply.
        if (stream_starting_) {
          stream_starting_ = false;
          next_frame_ = now + kFramePeriod;
        }
        // Moving the due time to now sends one frame at once and resumes the normal pace. A
        // smaller delay is made up by the loop below, which sends each missed frame.
        if (now - next_frame_ > kFrameCatchUp) {
          next_frame_ = now;
        }
        while (now >= next_frame_) {
          frame_locked(&out);
          next_frame_ += kFramePeriod;
        }
      }
    }
    // Replies precede the frames of the same pass and only whole frames are appended, so a reply
    // cannot land inside a frame.
    if (!out.empty()) {
      line_.write(out.data(), out.size());
    }
  }
}

void SensorMcu::handle_byte_locked(uint8_t byte, Clock::time_point now, std::vector<uint8_t>* out) {
  // collecting_ holds the command whose data is arriving, 13 or 18, or 0 for none. Data bytes skip
  // the log and the switch, so a 2 inside a record does not stop the stream. The stored record is
  // replaced only when the last byte is in, so a transfer cut short leaves the old one.
  if (collecting_ != 0) {
    record_data_.push_back(byte);
    if (collecting_ == 13 && record_data_.size() == kPicProductionSize) {
      std::copy(record_data_.begin(), record_data_.end(), production_.begin());
      collecting_ = 0;
    } else if (collecting_ == 18 && record_data_.size() == kPicCalibrationSize) {
      std::copy(record_data_.begin(), record_data_.end(), calibration_.begin());
      collecting_ = 0;
    }
    return;
  }
  if (commands_.size() >= kCommandLogLimit) {
    // Dropping half at a time keeps the costly front erase rare.
    commands_.erase(commands_.begin(), commands_.begin() + kCommandLogLimit / 2);
  }
  commands_.push_back(byte);
  // Tested after logging, so an ignored command still shows up in commands().
  if (ignored_.count(byte) != 0) {
    return;
  }
  // Firmware older than this does not know commands 18 and 19. It gives no answer to 19, and the
  // data bytes after an 18 are then taken as commands.
  const bool has_calibration = version_ >= kCalibrationRecordVersion;
  switch (byte) {
    case 1:
      // A repeated start leaves the timing of a running stream alone.
      if (!streaming_) {
        streaming_ = true;
        stream_starting_ = true;
      }
      break;
    case 2:
      streaming_ = false;
      break;
    case 3:
      if (resync_scripted_) {
        append(out, resync_answer_.data(), resync_answer_.size());
        resync_scripted_ = false;
      } else {
        out->insert(out->end(), kResyncRun, kResyncByte);
      }
      // Restarts the frame timing if a stream is on; an idle board stays idle.
      stream_starting_ = streaming_;
      break;
    case 4:
      append(out, kTestReply, sizeof kTestReply);
      break;
    case 5: {
      // Low byte first: 0x40030 goes out as 30 00 04 00.
      const uint8_t reply[4] = {static_cast<uint8_t>(version_), static_cast<uint8_t>(version_ >> 8),
                                static_cast<uint8_t>(version_ >> 16),
                                static_cast<uint8_t>(version_ >> 24)};
      append(out, reply, sizeof reply);
      break;
    }
    case 7:
    case 8:
      ultrasound_command_ = byte;
      break;
    case 13:
    case 18:
      if (byte == 13 || has_calibration) {
        collecting_ = byte;
        record_data_.clear();
        collect_started_ = now;
      }
      break;
    case 14:
      append(out, production_.data(), production_.size());
      break;
    case 15:
      out->push_back(kHardVersion);
      break;
    case 19:
      if (has_calibration) {
        append(out, calibration_.data(), calibration_.size());
      }
      break;
    default:
      break;  // 16, 17, 20, 21, 22 change the board's own behaviour only
  }
}

void SensorMcu::frame_locked(std::vector<uint8_t>* out) {
  // With no source set, the board reports its inputs at rest.
  const SensorInputs inputs = source_ ? source_() : kSensorInputsAtRest;
  const SensorRaw raw = sensor_raw_words(inputs);
  adc_frame_t frame{};
  frame.count = kAdcFrameCount;
  frame.sequence = sequence_++;
  std::copy(std::begin(raw.accs), std::end(raw.accs), frame.accs);
  std::copy(std::begin(raw.gyros), std::end(raw.gyros), frame.gyros);
  frame.temperature = kTemperatureWord;
  const uint32_t echo_every = ultrasound_command_ == 7 ? kEchoEvery22Hz : kEchoEvery25Hz;
  // The phase starts at 0 on boot, so the first frame has a new echo, then frames 8, 16 and so on
  // with command 8. The frames between carry the current distance without the flag.
  const bool new_echo = echo_phase_++ % echo_every == 0;
  frame.ultrasound = static_cast<uint16_t>(raw.echo | (new_echo ? kAdcEchoFlag : 0));
  // Summed last, once all the fields it covers are filled in.
  frame.checksum = adc_frame_sum(frame);
  uint8_t bytes[kAdcFrameSize];
  adc_frame_encode(frame, bytes);
  ++frames_sent_;
  // The bit is flipped after encoding, so the checksum no longer fits. The counter has already
  // been raised, so corrupt_at_ = 1 means the first frame sent and 0 matches none. When both
  // conditions hold, the bit is still flipped only once.
  if (corrupt_count_ > 0 || frames_sent_ == corrupt_at_) {
    bytes[kCorruptByte] ^= 0x01;
    if (corrupt_count_ > 0) {
      --corrupt_count_;
    }
  }
  append(out, bytes, sizeof bytes);
}

SensorMcu& sensor_mcu() {
  // Made on first use and never deleted, because the detached thread goes on using it until the
  // process ends.
  static SensorMcu* made = new SensorMcu;
  return *made;
}

}  // namespace sim

int sim_sensor_mcu_start() {
  return sim::sensor_mcu().start();
}
