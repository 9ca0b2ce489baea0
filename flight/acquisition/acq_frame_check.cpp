// The frame check and the hand-over of the frame's raw words to the navdata.
#include "flight/acquisition/acquisition.h"
#include "flight/navdata/navdata.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"

namespace {

// Boards of these hardware versions carry word 26 in the other field.
constexpr uint8_t kHardVersionA = 1;
constexpr uint8_t kHardVersionB = 0xE0;

}  // namespace

int32_t acq_frame_check(acq_context_t* context, uint16_t* sum) {
  adc_frame_t& frame = context->frame;
  // Only the whole frame counts: a shorter count would leave the checksum
  // word out of the sum, and an all-zero frame would pass.
  const bool passes = adc_frame_check(frame, sum);

  navdata_set_raw_accs(frame.accs);
  navdata_set_raw_gyros(frame.gyros);
  navdata_set_frame_word24(frame.word24);
  navdata_set_analog4(0, 0, 0, 0);
  // Estimation reads the 15-bit echo; the flag tells a fresh echo.
  kelvane_state_record.ultrasound_flag = (frame.ultrasound & kAdcEchoFlag) != 0 ? 1 : 0;
  frame.ultrasound &= kAdcEchoMask;
  const uint8_t hard_version = pic_get_hard_version();
  if (hard_version == kHardVersionA || hard_version == kHardVersionB) {
    navdata_set_frame_word26b(0);
    navdata_set_frame_word26a(frame.word26);
  } else {
    navdata_set_frame_word26b(frame.word26);
    navdata_set_frame_word26a(0);
  }
  navdata_set_raw_tail(frame.tail);
  navdata_set_frame_word22(frame.word22);
  return passes ? 0 : -1;
}
