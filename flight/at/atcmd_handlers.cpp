// The flight program's command handlers. Each reads the sequence number
// first; an older or equal one drops the command before anything else is read.
#include <array>
#include <bit>

#include "flight/animations/animations.h"
#include "flight/at/atcmd.h"
#include "flight/control/control.h"
#include "flight/control/control_context.h"
#include "flight/estimation/estimation.h"
#include "flight/main/control_port/control_port.h"
#include "flight/main/leds/leds.h"
#include "flight/state/kelvane_state.h"
#include "flight/ui/ui.h"
#include "platform/config/config_store.h"

namespace {

// AT*VISP carries nine values after its sequence number; only the first is used.
constexpr int kVispValueCount = 9;

bool newer(atcodec_buffer_t* args) {
  return atcmd_accept_seq(static_cast<uint32_t>(atcmd_arg(args))) != 0;
}

uint32_t arg_bits(atcodec_buffer_t* args) {
  return static_cast<uint32_t>(atcmd_arg(args));
}

}  // namespace

int32_t atcmd_handle_ref(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  // Even a stale AT*REF proves that the client is still there.
  kelvane_reset_com_watchdog();
  if (newer(args)) {
    ui_decode_input(arg_bits(args));
  }
  return 0;
}

int32_t atcmd_handle_pmode(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                           int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    atcmd_arg(args);
  }
  return 0;
}

int32_t atcmd_handle_misc(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t a = atcmd_arg(args);
    const int32_t b = atcmd_arg(args);
    const int32_t c = atcmd_arg(args);
    const int32_t d = atcmd_arg(args);
    ui_set_misc(a, b, c, d);
  }
  return 0;
}

int32_t atcmd_handle_gain(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    control_gain_words_t gains{};
    for (int32_t& gain : gains) {
      gain = atcmd_arg(args);
    }
    control_set_gains_at(gains.data());
  }
  return 0;
}

int32_t atcmd_handle_anim(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t type = atcmd_arg(args);
    const int32_t duration = atcmd_arg(args);
    anim_start(type, duration);
  }
  return 0;
}

int32_t atcmd_handle_visp(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    kelvane_visp_hook(atcmd_arg(args));
    for (int i = 1; i < kVispValueCount; ++i) {
      atcmd_arg(args);
    }
  }
  return 0;
}

int32_t atcmd_handle_viso(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    kelvane_viso_hook(atcmd_arg(args));
  }
  return 0;
}

int32_t atcmd_handle_cap(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  if (newer(args)) {
    atcmd_capture();
  }
  return 0;
}

int32_t atcmd_handle_zap(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  if (newer(args)) {
    atcmd_zap(arg_bits(args));
  }
  return 0;
}

int32_t atcmd_handle_cad(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t type = atcmd_arg(args);
    const int32_t parameter = atcmd_arg(args);
    atcmd_detect_camera(type, parameter);
  }
  return 0;
}

int32_t atcmd_handle_ftrim(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                           int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    est_request_flat_trim();
  }
  return 0;
}

int32_t atcmd_handle_mtrim(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                           int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    const uint32_t pitch = arg_bits(args);
    const uint32_t roll = arg_bits(args);
    const uint32_t third = arg_bits(args);
    est_set_manual_trim(pitch, roll, third);
  }
  return 0;
}

int32_t atcmd_handle_pol(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  if (newer(args)) {
    std::array<int32_t, 5> pol{};
    for (int32_t& value : pol) {
      value = atcmd_arg(args);
    }
    kelvane_set_pol(pol[0], pol[1], pol[2], pol[3], pol[4]);
  }
  return 0;
}

int32_t atcmd_handle_pcmd(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t flag = atcmd_arg(args);
    const int32_t roll = atcmd_arg(args);
    const int32_t pitch = atcmd_arg(args);
    const int32_t gaz = atcmd_arg(args);
    const int32_t yaw = atcmd_arg(args);
    // A set-point that is not a finite float is dropped there.
    control_set_pcmd(flag, roll, pitch, gaz, yaw);
  }
  return 0;
}

int32_t atcmd_handle_config(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                            int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    // No decoded string is longer than the codec's decode area.
    std::array<char, kAtcodecAreaSize> key;
    std::array<char, kAtcodecAreaSize> value;
    if (atcmd_arg_string(args, key.data(), key.size()) == 0 &&
        atcmd_arg_string(args, value.data(), value.size()) == 0) {
      config_remote_set(key.data(), value.data());
    }
  }
  return 0;
}

int32_t atcmd_handle_ctrl(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                          int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t mode = atcmd_arg(args);
    const uint32_t size = arg_bits(args);
    control_port_set_mode(mode, size);
  }
  return 0;
}

int32_t atcmd_handle_led(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t animation = atcmd_arg(args);
    const auto frequency = std::bit_cast<float>(arg_bits(args));
    const int32_t duration = atcmd_arg(args);
    leds_request(animation, frequency, duration, kLedsMailboxPriority);
  }
  return 0;
}

int32_t atcmd_handle_comwdg(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                            int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    atcmd_com_watchdog();
  }
  return 0;
}

int32_t atcmd_handle_pwm(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/, int32_t* /*reply_id*/,
                         int32_t /*call_word*/) {
  if (newer(args)) {
    const int32_t m0 = atcmd_arg(args);
    const int32_t m1 = atcmd_arg(args);
    const int32_t m2 = atcmd_arg(args);
    const int32_t m3 = atcmd_arg(args);
    atcmd_pwm(m0, m1, m2, m3);
  }
  return 0;
}

int32_t atcmd_handle_aflight(atcodec_buffer_t* args, atcodec_buffer_t* /*reply*/,
                             int32_t* /*reply_id*/, int32_t /*call_word*/) {
  if (newer(args)) {
    atcmd_autonomous_flight(atcmd_arg(args));
  }
  return 0;
}
