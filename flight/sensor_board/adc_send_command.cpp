/*
 * Sends a command to the sensor board on request, but only one listed in the table; another code
 * is logged and refused with -1 before the link is touched. The shared link record follows the
 * start and stop commands, each at a different moment relative to the write.
 */
#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"

namespace {

// The commands the link sends on request, with the line each logs (NULL for
// none). The test frame (4) is not among them: only its own check sends it.
struct adc_command_t {
  int32_t code;
  const char* text;
};

constexpr adc_command_t kAdcCommands[] = {
    {kAdcCmdStart, nullptr},
    {kAdcCmdStop, nullptr},
    {kAdcCmdResync, nullptr},
    {kAdcCmdVersion, nullptr},
    {kAdcCmdUltrasound22Hz, "change the ultrasound frequency. 22,22Hz\n"},
    {kAdcCmdUltrasound25Hz, "change the ultrasound frequency. 25Hz\n"},
    {kAdcCmdWriteProduction, nullptr},
    {kAdcCmdReadProduction, nullptr},
    {kAdcCmdHardVersion, nullptr},
    {kAdcCmdSeparationOn, "Enabled the separation of sources ultrasound\n"},
    {kAdcCmdSeparationOff, "Disables the ultrasound source separation\n"},
    {kAdcCmdWriteCalibration, nullptr},
    {kAdcCmdReadCalibration, nullptr},
    {kAdcCmdBoardCalibration, "Activate the calibration of the PIC\n"},
    {kAdcCmdUltrasoundOn, "Reactive ultrasound\n"},
    {kAdcCmdUltrasoundTest, "Activate the ultrasound test\n"},
};

// The result points into the constant table, so it stays valid; NULL means the code is not listed.
const adc_command_t* find_command(int32_t code) {
  for (const adc_command_t& command : kAdcCommands) {
    if (command.code == code) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace

int adc_send_command(int32_t code) {
  const adc_command_t* command = find_command(code);
  if (command == nullptr) {
    syslog_printf(kLogAll, "adc_send_command adc_cmd %d unknown\n", code);
    return -1;
  }
  if (command->text != nullptr) {
    // Logged before the write, so the line shows a request, not its success.
    syslog_printf(kLogAll, "%s", command->text);
  }
  adc_link_t* link = adc_link();
  // Set ahead of the write, so the stop request stands even when the write fails.
  if (code == kAdcCmdStop) {
    link->state = kAdcLinkStopRequested;
  }
  const int result = adc_write_command(code);
  // A failed start leaves both fields as they were, so the link does not claim a stream that was
  // never requested.
  if (code == kAdcCmdStart && vp_com_succeeded(result)) {
    link->started = 1;
    link->state = kAdcLinkAcquiring;
  }
  return result;
}
