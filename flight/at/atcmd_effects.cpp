// The effects that the commands of every protocol share, and the links to the
// video side that some of them reach.
#include <atomic>

#include "flight/at/atcmd.h"
#include "flight/control/control_context.h"
#include "flight/motors/motors.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "platform/log/syslog.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Turns decoded command arguments into calls on the video side, the control states, the motors and
// the configuration. Video calls go through one table of function pointers, loaded anew for each
// command and tested entry by entry, so a command whose entry is null ends quietly. This all-null
// table is the default, which keeps the published pointer itself from being null.
constexpr atcmd_video_links_t kNoVideoLinks{nullptr, nullptr, nullptr};

constinit std::atomic<const atcmd_video_links_t*> g_video_links{&kNoVideoLinks};

// The mixer reads the channel through the posted address when the front
// pipeline next delivers its messages, so the word outlives the command.
constinit int32_t g_zap_channel = 0;

const atcmd_video_links_t& video_links() {
  return *g_video_links.load(std::memory_order_acquire);
}

void post(int32_t pipeline, int32_t stage, int32_t message, void* data) {
  const atcmd_video_links_t& links = video_links();
  if (links.pipeline_post != nullptr) {
    links.pipeline_post(pipeline, stage, message, 0, data);
  }
}

}  // namespace

// The table is published by address, not copied, so it must outlive the commands that use it. The
// release store pairs with the acquire load in video_links, so a reader sees the entries filled
// in.
void atcmd_set_video_links(const atcmd_video_links_t* links) {
  g_video_links.store(links != nullptr ? links : &kNoVideoLinks, std::memory_order_release);
}

void atcmd_capture() {
  post(kAtcmdPipelineDownward, kAtcmdCaptureStage, kAtcmdCaptureMessage, nullptr);
}

void atcmd_zap(uint32_t channel) {
  const int32_t stored =
      channel > kAtcmdZapChannelMax ? kAtcmdZapNext : static_cast<int32_t>(channel);
  // The store comes before the post, so the new channel is already behind the address when the
  // message is queued. A channel of 7 is stored as 4, and so is -1, which is huge as an unsigned
  // number.
  std::atomic_ref(g_zap_channel).store(stored, std::memory_order_release);
  post(kAtcmdPipelineFront, kAtcmdZapStage, kAtcmdZapMessage, &g_zap_channel);
}

void atcmd_detect_camera(int32_t type, int32_t parameter) {
  const atcmd_video_links_t& links = video_links();
  if (links.detect_set_camera != nullptr) {
    links.detect_set_camera(type, parameter);
  }
  if (links.set_color_detection != nullptr) {
    links.set_color_detection(type == kAtcmdCadColorType ? 1 : 0);
  }
}

void atcmd_com_watchdog() {
  if (kelvane_state_test(STATE_COM_WATCHDOG) != 0) {
    syslog_printf(kLogAll, "Mobile reconnection - Resetting com watchdog");
    kelvane_state_set(STATE_COM_WATCHDOG, 0);
  }
}

void atcmd_pwm(int32_t m0, int32_t m1, int32_t m2, int32_t m3) {
  if (m0 != 0 || m1 != 0 || m2 != 0 || m3 != 0) {
    ctrl_set_state(kCtrlStatePwm);
    control_pwm_direct(m0, m1, m2, m3);
    control_pwm_direct_end();
  } else {
    ctrl_set_state(kCtrlStateInit);
    motors_send_zero_pwm();
  }
}

void atcmd_autonomous_flight(int32_t flag) {
  config_set_autonomous_flight(flag != 0 ? 1 : 0);
}
