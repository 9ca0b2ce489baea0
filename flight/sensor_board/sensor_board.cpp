/*
 * Runs the serial exchange with the sensor board and moves its production record to and from the
 * configuration. One shared link object holds the socket, the read and write functions, the state
 * and the versions. A request is a single command byte, after which either a reply of known length
 * is read within a time budget or a record is sent. The line must have been opened first, because
 * reads and writes return -1 while their function pointers are null.
 */
#include "flight/sensor_board/sensor_board.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "board/board.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// The other members start at zero, so the read and write pointers are null until the line is
// opened.
adc_link_t initial_link() {
  adc_link_t link{};
  link.state = kAdcLinkClosed;
  link.read_budget_us = kPicReadBudgetUs;
  return link;
}

adc_link_t g_link = initial_link();

constexpr uint32_t kLogNotice = kLogStdout | kLogTrace;

uint32_t read_u32(const uint8_t* in) {
  // Low byte first: 01 02 00 00 gives 0x0201, or 513.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Whole milliseconds left, rounded up, so that a wait never ends early.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return 0;
  }
  // 1 microsecond gives 1 ms, 1000 give 1 and 1001 give 2.
  return static_cast<int>((left.count() + 999) / 1000);
}

}  // namespace

adc_link_t* adc_link() {
  return &g_link;
}

int fermeture_uart_pic() {
  // Cleared before the closing steps, so that later reads and writes fail cleanly with -1 even if
  // a step below does not succeed.
  g_link.read = nullptr;
  g_link.write = nullptr;
  int result = vp_com_close_socket(&g_link.com, &g_link.socket);
  if (!vp_com_succeeded(result)) {
    return result;
  }
  result = vp_com_disconnect(&g_link.com);
  if (!vp_com_succeeded(result)) {
    return result;
  }
  return vp_com_shutdown(&g_link.com);
}

int adc_stop() {
  int result = adc_write_command(kAdcCmdStop);
  // The line is closed only after the stop command was written, but the state becomes closed on
  // either path.
  if (vp_com_succeeded(result)) {
    g_link.started = 0;
    result = fermeture_uart_pic();
  }
  g_link.state = kAdcLinkClosed;
  return result;
}

int adc_write_bytes(const uint8_t* bytes, int32_t count) {
  if (g_link.write == nullptr) {
    return -1;
  }
  // The write function takes its length by address, so it is given a copy.
  int32_t length = count;
  return g_link.write(&g_link.socket, bytes, &length);
}

int adc_write_command(int32_t code) {
  // Only the low 8 bits of the code go out.
  const uint8_t byte = static_cast<uint8_t>(code);
  return adc_write_bytes(&byte, 1);
}

int pic_read_timed(int32_t count, uint8_t* buffer, bool* timed_out) {
  *timed_out = false;
  if (g_link.read == nullptr) {
    return -1;
  }
  // One deadline covers the whole count, so data arriving in small pieces does not extend the
  // budget.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(g_link.read_budget_us);
  int result = kVpComOk;
  int32_t done = 0;
  while (done < count) {
    // Past the budget the line is still looked at once: a reader that was
    // held off takes the frame that is waiting instead of calling it lost.
    const int wait_ms = std::max(remaining_ms(deadline), 0);
    pollfd line{g_link.socket.fd, POLLIN, 0};
    const int ready = board_poll(&line, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        // A signal only interrupts the wait; the next turn computes the time left again, so the
        // budget does not restart.
        continue;
      }
      return -1;
    }
    if (ready == 0) {
      // Only this path sets timed_out, which tells a silent line from the other -1 results.
      syslog_printf(kLogNotice, "pic_read_select timeout");
      *timed_out = true;
      return -1;
    }
    // On entry the length is what is still missing, on return what was read. If 60 of 102 bytes
    // come first, the next read asks for 42 at buffer + 60.
    int32_t length = count - done;
    result = g_link.read(&g_link.socket, buffer + done, &length);
    if (!vp_com_succeeded(result)) {
      return result;
    }
    done += length;
  }
  return result;
}

int pic_read_select(int32_t count, uint8_t* buffer) {
  // For callers that need no distinction between a timeout and another failure.
  bool timed_out = false;
  return pic_read_timed(count, buffer, &timed_out);
}

int adc_ask(int32_t code, int32_t count, uint8_t* reply) {
  const int result = adc_write_command(code);
  // Without a command on the line no reply can be expected, so the read and its wait are skipped.
  if (!vp_com_succeeded(result)) {
    return result;
  }
  return pic_read_select(count, reply);
}

int adc_send_record(int32_t code, const uint8_t* bytes, int32_t count) {
  int result = adc_write_command(code);
  if (vp_com_succeeded(result)) {
    result = adc_write_bytes(bytes, count);
  }
  if (vp_com_succeeded(result)) {
    // Keeps the caller's next command back for a while after a record was handed over; a failed
    // write returns without the pause.
    os_delay_ms(kPicRecordWritePauseMs);
  }
  return result;
}

int lecture_version_pic(uint32_t* out) {
  uint8_t reply[kPicVersionReplySize] = {};
  const int result = adc_ask(kAdcCmdVersion, kPicVersionReplySize, reply);
  // The caller's value changes only with a whole reply, so a version of 0 set beforehand survives
  // a failure.
  if (vp_com_succeeded(result)) {
    *out = read_u32(reply);
  }
  return result;
}

int lecture_calibration_pic(uint32_t version, pic_calibration_record_t* out) {
  // Firmware below this version is not asked: the caller gets zeros and success, so saving the
  // records goes on as usual.
  if (version < kPicVersionCalibration) {
    std::memset(out->bytes, 0, sizeof out->bytes);
    return kVpComOk;
  }
  return adc_ask(kAdcCmdReadCalibration, kPicCalibrationSize, out->bytes);
}

int ecriture_calibration_pic(uint32_t version, const pic_calibration_record_t* record) {
  // Same version limit as in the read; nothing is sent and the call still succeeds.
  if (version < kPicVersionCalibration) {
    return kVpComOk;
  }
  return adc_send_record(kAdcCmdWriteCalibration, record->bytes, kPicCalibrationSize);
}

int pic_production_from_config(pic_production_record_t* out) {
  pic_production_values_t values{};
  std::memcpy(values.accs_offset, config_get_accs_offset(), sizeof values.accs_offset);
  std::memcpy(values.accs_gains, config_get_accs_gains(), sizeof values.accs_gains);
  std::memcpy(values.gyros_offset, config_get_gyros_offset(), sizeof values.gyros_offset);
  std::memcpy(values.gyros_gains, config_get_gyros_gains(), sizeof values.gyros_gains);
  std::memcpy(values.gyros110_offset, config_get_gyros110_offset(), sizeof values.gyros110_offset);
  std::memcpy(values.gyros110_gains, config_get_gyros110_gains(), sizeof values.gyros110_gains);
  values.gyro_offset_thr[0] = config_get_gyro_offset_thr_x();
  values.gyro_offset_thr[1] = config_get_gyro_offset_thr_y();
  values.gyro_offset_thr[2] = config_get_gyro_offset_thr_z();
  // Only the low 16 bits are stored, so -2 becomes 0xFFFE.
  values.pwm_ref_gyros = static_cast<uint16_t>(config_get_pwm_ref_gyros());
  pic_production_encode(values, out);
  return 0;
}

// The record does not say whether its 16-bit value is signed, so the caller decides.
void pic_production_to_config(const pic_production_record_t* record, bool pwm_ref_signed) {
  pic_production_values_t values{};
  pic_production_decode(*record, &values);
  config_set_accs_offset(values.accs_offset);
  config_set_accs_gains(values.accs_gains);
  config_set_gyros_offset(values.gyros_offset);
  config_set_gyros_gains(values.gyros_gains);
  config_set_gyros110_offset(values.gyros110_offset);
  config_set_gyros110_gains(values.gyros110_gains);
  config_set_gyro_offset_thr_x(values.gyro_offset_thr[0]);
  config_set_gyro_offset_thr_y(values.gyro_offset_thr[1]);
  config_set_gyro_offset_thr_z(values.gyro_offset_thr[2]);
  // Stored 0xFFFE becomes -2 when signed and 65534 when not.
  config_set_pwm_ref_gyros(pwm_ref_signed ? static_cast<int16_t>(values.pwm_ref_gyros)
                                          : static_cast<int32_t>(values.pwm_ref_gyros));
}

uint32_t pic_get_version() {
  return g_link.version;
}

uint8_t pic_get_hard_version() {
  return g_link.hard_version;
}

int32_t adc_get_link_state() {
  return g_link.state;
}

void adc_nop() {}
