// Writes the image into a controller's boot loader, page after page, each
// acknowledged before the next.
#include "flight/motors/motors_boot.h"
#include "platform/log/syslog.h"

int motors_bl_flash(const uint8_t* image) {
  if (image == nullptr) {
    return -1;
  }
  syslog_printf(kLogAll, "BLC start flash\n");
  for (size_t page = 0; page < kBlcPageCount; ++page) {
    motors_bl_command(kBlcWritePage);
    int32_t count = static_cast<int32_t>(kBlcPageSize);
    motors_transfer(&motors_driver.socket, image + page * kBlcPageSize, &count, nullptr);
    uint8_t ack = 0;
    if (motors_bl_answer(&ack, 1, motors_driver.timeouts.answer_ms) != 0 ||
        ack != kBlcPageWritten) {
      syslog_printf(kLogAll, "BLC flash aborted\n");
      return -1;
    }
  }
  syslog_printf(kLogAll, "BLC flash done\n");
  return 0;
}
