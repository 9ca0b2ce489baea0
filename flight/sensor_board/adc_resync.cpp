#include <cstdio>

#include "board/board.h"
#include "flight/sensor_board/sensor_board.h"

int adc_resync() {
  adc_link_t* link = adc_link();
  if (link->started == 0) {
    const int result = adc_write_command(kAdcCmdStart);
    link->started = 1;
    return result;
  }
  link->started = 0;
  // Frames already received would hide the board's 0xFF run.
  board_ioctl(link->socket.fd, kAdcFlushRequest, nullptr);
  adc_write_command(kAdcCmdResync);
  uint8_t byte = 0;
  int32_t run = 0;
  int32_t count = 0;
  int result = -1;
  while (count < kAdcResyncBudget) {
    // After a time-out the byte keeps its last value.
    pic_read_select(1, &byte);
    ++count;
    run = byte == 0xFF ? run + 1 : 0;
    if (run >= kAdcResyncRun) {
      result = 0;
      break;
    }
  }
  link->started = 1;
  std::printf("%d %d\n", run, count);
  return result;
}
