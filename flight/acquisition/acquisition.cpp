// The acquisition state machine's table, its plain states and the links the
// loop drives.
#include "flight/acquisition/acquisition.h"

#include <atomic>

#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace {

// Without estimation the frame is taken (step result 0) and the machine
// stays in its calibrating state, so control never runs.
constexpr int32_t kNoEstimationState = 1;
int32_t no_estimation_idle(void* /*context*/) {
  return 0;
}
int32_t no_estimation_calibrating(void* /*context*/) {
  return kNoEstimationState;
}
constinit state_machine_t g_no_estimation{
    kNoEstimationState, 0, 0, 0, nullptr, nullptr, {no_estimation_idle, no_estimation_calibrating}};

int32_t no_control_state(void* /*context*/) {
  return 0;
}
constinit state_machine_t g_no_control{0, 0, 0, 0, nullptr, nullptr, {no_control_state}};

state_machine_t* no_estimation_bind(acq_context_t* context, float* /*accs*/, float* /*gyros*/) {
  state_machine_init(&g_no_estimation, context);
  return &g_no_estimation;
}
void no_estimation_attitude(float* angles) {
  angles[0] = 0.0f;
  angles[1] = 0.0f;
  angles[2] = 0.0f;
}
state_machine_t* no_control_bind(float* /*euler_angles*/, float* /*gyros*/) {
  return &g_no_control;
}
void no_forget_pcmd() {}
int32_t no_input_lock() {
  return 0;
}
void no_input_reset(int32_t /*force*/) {}
int32_t no_loop_hook() {
  return 0;
}
void no_start_info(int32_t /*wifi_ok*/) {}

constexpr acq_links_t kNoLinks{no_estimation_bind, no_estimation_attitude, no_control_bind,
                               no_forget_pcmd,     no_input_lock,          no_input_reset,
                               no_loop_hook,       no_start_info};
constinit std::atomic<const acq_links_t*> g_links{&kNoLinks};

}  // namespace

constinit state_machine_t acq_fsm{kAcqStateStart,
                                  0,
                                  0,
                                  0,
                                  nullptr,
                                  nullptr,
                                  {acq_state_idle, acq_state_start, acq_state_board_init,
                                   acq_state_frame, acq_state_resync, acq_state_test_frame}};

void acquisition_set_links(const acq_links_t* links) {
  g_links.store(links != nullptr ? links : &kNoLinks, std::memory_order_release);
}

const acq_links_t* acquisition_links() {
  return g_links.load(std::memory_order_acquire);
}

int32_t acq_state_idle(void* /*context*/) {
  os_delay_ms(kAcqIdlePauseMs);
  return kAcqStateIdle;
}

int32_t acq_state_start(void* /*context*/) {
  return kAcqStateBoardInit;
}

int32_t acq_state_resync(void* /*context*/) {
  syslog_printf(kLogFlash, "Resynchro with microcontroller\n");
  adc_resync();
  return kAcqStateFrame;
}

// The board link does not send the test-frame command on request: the call
// fails and the machine goes back to reading frames.
int32_t acq_state_test_frame(void* /*context*/) {
  syslog_printf(kLogAll, "Adc test frame\n");
  adc_send_command(kAdcCmdTestFrame);
  return kAcqStateFrame;
}
