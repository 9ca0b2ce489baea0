// The frame state: one frame read, checked and handed to estimation.
#include "flight/acquisition/acquisition.h"
#include "flight/main/battery/battery.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"

namespace {

// The sequence number the next frame should carry. It never rejects a
// frame: it follows the board and only shows in the trace.
uint16_t g_expected_sequence = 0;

}  // namespace

int32_t acq_state_frame(void* opaque) {
  auto* context = static_cast<acq_context_t*>(opaque);
  adc_frame_t& frame = context->frame;
  uint16_t sum = 0;
  const int read = adc_read_frame(&frame);
  if (vp_com_succeeded(read)) {
    ++g_expected_sequence;
    const bool passes = acq_frame_check(context, &sum) == 0;
    const int32_t step = passes ? state_machine_step(context->est_fsm) : -1;
    // Estimation reads the battery count beside the frame: it sees the
    // value stored at the previous frame.
    context->battery_raw = vbat_get_raw();
    if (step == 0) {
      if (frame.sequence != g_expected_sequence) {
        g_expected_sequence = frame.sequence;
      }
      return kAcqStateFrame;
    }
  }
  syslog_printf(kLogStdout, "[ADC] frame %x crc 0x%08X (wait frame %x crc 0x%08X)\n",
                g_expected_sequence, sum, frame.sequence, frame.checksum);
  return kAcqStateResync;
}
