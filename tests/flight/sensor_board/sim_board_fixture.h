// The simulated sensor board for the link's tests: the GPIO bank, the sensor
// microcontroller as it leaves the factory, the link closed, the
// configuration at its defaults, the system log captured through its trace
// hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "flight/sensor_board/pic_firmware.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/drivers/gpio.h"
#include "platform/log/syslog.h"
#include "programs/kelvane/config/config_table.h"
#include "sim/devices/sim_devices.h"
#include "sim/sensor_mcu/sensor_firmware.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace sensor_board_test {

// Texts of the log lines that reached the trace hook (every line logged with
// the trace output), in order.
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* made = new LogCapture;
    return *made;
  }
  static int hook(const char* format, ...) __attribute__((format(printf, 1, 2))) {
    va_list args;
    va_start(args, format);
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard lock(get().mutex_);
    get().lines_.emplace_back(line);
    return 0;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The messages as logged: each line ends with two blanks, the text, a line end.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      size_t at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find("  ", at);
        at = at == std::string::npos ? at : at + 2;
      }
      std::string text = at == std::string::npos ? line : line.substr(at);
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
      }
      out.push_back(text);
    }
    return out;
  }
  bool has(const std::string& text) const {
    for (const std::string& logged : texts()) {
      if (logged == text) {
        return true;
      }
    }
    return false;
  }
  // Messages that start with prefix.
  int count_starting(const std::string& prefix) const {
    int count = 0;
    for (const std::string& logged : texts()) {
      count += logged.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string read_file(const char* system_path) {
  std::string text;
  FILE* file = std::fopen(board_path(system_path).c_str(), "rb");
  if (file != nullptr) {
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, count);
    }
    std::fclose(file);
  }
  return text;
}

inline void write_file(const char* system_path, const std::string& text) {
  FILE* file = std::fopen(board_path(system_path).c_str(), "wb");
  ASSERT_NE(file, nullptr) << system_path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

inline bool file_exists(const char* system_path) {
  FILE* file = std::fopen(board_path(system_path).c_str(), "rb");
  if (file != nullptr) {
    std::fclose(file);
  }
  return file != nullptr;
}

class SimBoardTest : public ::testing::Test {
 protected:
  static constexpr int32_t kGenerousBudgetUs = 2000000;
  void SetUp() override {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_devices_start(), 0);
    ASSERT_EQ(pal_gpio_open_internal(), 0);
    ASSERT_EQ(sim_sensor_mcu_start(), 0);
    mcu().restore_factory();
    ASSERT_EQ(sim::sensor_firmware_write_files(sim::kSensorFirmwareVersion), 0);
    std::remove(board_path(kPicFirmwareFiles.save).c_str());
    adc_link_t* link = adc_link();
    link->state = kAdcLinkClosed;
    link->started = 0;
    link->version = 0;
    link->hard_version = 0;
    link->production_valid = 0;
    link->records_lost = 0;
    // The simulated board's thread may be late on a loaded machine; the
    // time-out tests set the board's own budget.
    link->read_budget_us = kGenerousBudgetUs;
    config_record = kConfigRecordDefaults;
    syslog_set_trace_hook(&LogCapture::hook);
    LogCapture::get().clear();
  }
  void TearDown() override {
    if (adc_link()->read != nullptr) {
      adc_write_command(kAdcCmdStop);
      mcu().wait_for([](const sim::SensorMcu& board) { return !board.streaming(); }, 2000);
      drain();
      fermeture_uart_pic();
    }
    syslog_set_trace_hook(nullptr);
    config_record = kConfigRecordDefaults;
  }
  static sim::SensorMcu& mcu() { return sim::sensor_mcu(); }
  static const LogCapture& log() { return LogCapture::get(); }
  static void log_clear() { LogCapture::get().clear(); }
  // Discards what the board has sent and the open line has not read.
  static void drain() { board_ioctl(adc_link()->socket.fd, kAdcFlushRequest, nullptr); }
  static bool sent(uint8_t command) {
    for (uint8_t byte : mcu().commands()) {
      if (byte == command) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace sensor_board_test
