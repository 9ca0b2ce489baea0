/*
 * Gives every hook a body that ignores its arguments and returns 0, so callers simply go on.
 */
#include "flight/main/startup/kelvane_hooks.h"

int32_t kelvane_loop_hook() {
  return 0;
}

int32_t kelvane_init_hook(vp_com_socket_t* /*socket*/) {
  return 0;
}

int kelvane_trace(const char* /*format*/, ...) {
  return 0;
}

int32_t kelvane_hook_a() {
  return 0;
}

int32_t kelvane_hook_b() {
  return 0;
}

int32_t kelvane_hook_c() {
  return 0;
}
