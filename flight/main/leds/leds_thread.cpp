// The "Leds" thread: plays one step at a time and looks for a new request
// after each.
#include "flight/main/leds/leds.h"
#include "flight/motors/motors.h"
#include "platform/os/os_wrappers.h"

void leds_thread_body(void* /*arg*/) {
  leds_mailboxes_t* boxes = leds_mailboxes();
  if (leds_mailboxes_create(boxes) != 0) {
    return;
  }
  leds_player_t player = leds_player(kLedAnimations.data(), kLedAnimations.size());
  for (;;) {
    while (!leds_player_playing(&player)) {
      if (!leds_player_poll(&player, boxes)) {
        os_delay_ms(kLedsPollMs);
      }
    }
    const led_step_t step = leds_player_next(&player);
    motors_set_leds(step.mask);
    os_delay_ms(step.duration_ms);
    leds_player_check(&player, boxes);
  }
}
