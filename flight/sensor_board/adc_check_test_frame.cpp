/*
 * Asks the sensor board for its test frame and compares the six reply bytes with a fixed pattern,
 * pausing a running acquisition stream around the exchange and starting it again afterwards,
 * whether or not the reply matched.
 */
#include "flight/sensor_board/sensor_board.h"

namespace {

constexpr uint8_t kTestReply[kPicTestReplySize] = {1, 2, 3, 4, 5, 6};
// What may be under way of the current frame when the stream is stopped.
constexpr int32_t kStreamDrain = 32;

}  // namespace

int adc_check_test_frame() {
  adc_link_t* link = adc_link();
  const bool was_started = link->started != 0;
  if (was_started) {
    uint8_t drained[kStreamDrain];
    pic_read_select(kStreamDrain, drained);
    link->started = 0;
    adc_write_command(kAdcCmdStop);
  }
  adc_write_command(kAdcCmdTestFrame);
  uint8_t reply[kPicTestReplySize] = {};
  int result = pic_read_select(kPicTestReplySize, reply);
  if (vp_com_succeeded(result)) {
    result = 0;
    for (int32_t i = 0; i < kPicTestReplySize; ++i) {
      if (reply[i] != kTestReply[i]) {
        result = -1;
      }
    }
  } else {
    result = -1;
  }
  // If this write fails, `started` stays 0, and the next adc_resync sends the start command
  // instead of looking for the 0xFF run.
  if (was_started && vp_com_succeeded(adc_write_command(kAdcCmdStart))) {
    link->started = 1;
  }
  return result;
}
