// One controller from its boot loader into its application: the call, the
// memory check with erase and reflash, the start, the version record.
#include <array>

#include "flight/motors/motors_boot.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace {

// What a controller whose record was never written reports (hardware major
// 0xFF): its hardware, supplier, lot and test date.
constexpr blc_info_t kBuiltInRecord = {
    .hard_major = 3,
    .hard_minor = 0,
    .supplier = {1, 1},
    .lot = {6, 10},
    .fvt1 = {1, 6, 10},
    .soft_major = 0,
    .soft_minor = 0,
    .state = 0,
};
constexpr uint8_t kUnwrittenRecord = 0xFF;

// Erases a controller whose memory does not match the image: 0 when done.
int erase(int32_t motor) {
  syslog_printf(kLogAll, "BLC memory corrupted on motor %d\n", motor);
  syslog_printf(kLogAll, "BLC erase memory on motor %d\n", motor);
  motors_bl_command(kBlcErase);
  uint8_t answer = 0;
  // Silence and a wrong byte both count as failure; motors_boot_motor then gives up before a page
  // is written.
  if (motors_bl_answer(&answer, 1, motors_driver.timeouts.answer_ms) != 0 ||
      answer != kBlcEraseDone) {
    return -1;
  }
  return 0;
}

// The application's answer to the start command: 0 when it runs.
int start_application(int32_t motor) {
  motors_bl_command(kBlcStart);
  std::array<uint8_t, kBlcStartAnswerSize> answer{};
  motors_bl_answer(answer.data(), static_cast<int32_t>(answer.size()),
                   motors_driver.timeouts.start_ms);
  // A missing answer leaves the zeros, which differ from 0xA0, so the read's own result needs no
  // test. Only the first of the four bytes decides.
  if (answer[0] != kBlcStarted) {
    syslog_printf(kLogAll, "BLC start FAILED on motor %d\n", motor);
    return -1;
  }
  return 0;
}

// The version request: the software version, then the record it implies.
int read_version(int32_t motor, blc_info_t* info) {
  os_delay_ms(kBlcVersionDelayMs);
  // The request is two bytes, the motor number and then 0x40. motors_bl_command drains the echo of
  // each, so the next bytes read are the answer.
  motors_bl_command(static_cast<uint8_t>(motor & 0x0F));
  motors_bl_command(kBlcVersionRequest);
  const uint32_t wait = motors_driver.timeouts.answer_ms;
  std::array<uint8_t, 2> soft{};
  if (int result = motors_bl_answer(soft.data(), static_cast<int32_t>(soft.size()), wait);
      result != 0) {
    return result;
  }
  info->soft_major = soft[0];
  info->soft_minor = soft[1];
  // Major and minor are packed into 16 bits: 1.6 gives 262 and the 6-byte record, 1.7 gives 263
  // and the 9-byte one. Reading the wrong size would time out or leave bytes on the line.
  const uint32_t version = static_cast<uint32_t>(soft[0]) << 8 | soft[1];
  const size_t size = version > kBlcLongRecordAfter ? kBlcLongRecordSize : kBlcShortRecordSize;
  std::array<uint8_t, kBlcLongRecordSize> record{};
  if (int result = motors_bl_answer(record.data(), static_cast<int32_t>(size), wait); result != 0) {
    return result;
  }
  info->hard_major = record[0];
  info->hard_minor = record[1];
  info->supplier[0] = record[2];
  info->supplier[1] = record[3];
  info->lot[0] = record[4];
  info->lot[1] = record[5];
  if (size == kBlcLongRecordSize) {
    info->fvt1[0] = record[6];
    info->fvt1[1] = record[7];
    info->fvt1[2] = record[8];
  }
  return 0;
}

void print_version(int32_t motor, const blc_info_t& info) {
  syslog_printf(kLogAll,
                "BLC motor %d soft version %d.%d, hard version %d.%d, supplier %d.%d, lot number "
                "%02d/%02d, FVT1 %02d/%02d/%02d\n",
                motor, info.soft_major, info.soft_minor, info.hard_major, info.hard_minor,
                info.supplier[0], info.supplier[1], info.lot[0], info.lot[1], info.fvt1[0],
                info.fvt1[1], info.fvt1[2]);
}

int failed(int32_t motor, int error) {
  syslog_printf(kLogAll, "BLC motor %d flash & start FAILED\n", motor);
  return error;
}

}  // namespace

// info->state records how far the controller came, and motors_init judges it by that: cleared
// first, Started just before the start command, VersionRead after a full record. A failure returns
// at once and leaves the state reached so far.
int motors_boot_motor(int32_t motor, const uint8_t* image, const uint8_t* sums, uint32_t flags,
                      blc_info_t* info) {
  if (info == nullptr) {
    return -1;
  }
  *info = blc_info_t{};
  syslog_printf(kLogAll, "BLC call for motor %d\n", motor);
  motors_bl_command(kBlcCall);
  uint8_t call = 0;
  // call starts at 0, the value for a running application, so the read's result must be tested
  // first; otherwise a silent controller would pass as running.
  if (motors_bl_answer(&call, 1, motors_driver.timeouts.answer_ms) != 0 ||
      (call != kBlcPresent && call != kBlcApplicationRunning)) {
    return failed(motor, -1);
  }

  if (call == kBlcPresent) {
    if (sums != nullptr && (flags & kBlcCheckMemory) != 0) {
      syslog_printf(kLogAll, "BLC check BLC memory corruption on motor %d\n", motor);
      if (motors_bl_verify(sums) != 0) {
        if (erase(motor) != 0) {
          return failed(motor, -1);
        }
        // flags is a local copy, so a mismatch here reflashes this controller only; the next one
        // starts again from the caller's flags.
        flags |= kBlcFlash;
      }
    }
    if (image != nullptr && (flags & kBlcFlash) != 0) {
      // Both run: a verify after an aborted flash still reports the pages.
      if (int result = motors_bl_flash(image) | motors_bl_verify(sums); result != 0) {
        return failed(motor, result);
      }
    }
    // Set before the start so that a controller which answered the call but does not start is not
    // logged as dead by motors_init.
    info->state = kBlcStateStarted;
    if (start_application(motor) != 0) {
      return failed(motor, -1);
    }
  }

  if (int result = read_version(motor, info); result != 0) {
    return failed(motor, result);
  }
  info->state = kBlcStateVersionRead;
  if (info->hard_major == kUnwrittenRecord) {
    // The assignment below replaces the whole record, including the software version with 0.0 and
    // the state with 0. Without the real values put back, motors_init would log the motor as dead
    // and compare 0.0.
    const uint8_t soft_major = info->soft_major;
    const uint8_t soft_minor = info->soft_minor;
    *info = kBuiltInRecord;
    info->soft_major = soft_major;
    info->soft_minor = soft_minor;
    info->state = kBlcStateVersionRead;
  }
  print_version(motor, *info);
  return 0;
}
