// The flight program's LED request: its table, its two rings.
#include "flight/main/leds/leds.h"

int32_t leds_request(int32_t index, float frequency, int32_t seconds, int32_t mailbox) {
  led_request_t request{};
  if (leds_make_request(kLedAnimations.data(), kLedAnimations.size(), index, frequency, seconds,
                        &request) != 0) {
    return -1;
  }
  leds_mailboxes_t* boxes = leds_mailboxes();
  if (boxes->ready.load(std::memory_order_acquire) != 1) {
    return -1;
  }
  sup_mbox2_t* ring = nullptr;
  if (mailbox == kLedsMailboxPriority) {
    ring = &boxes->priority;
  } else if (mailbox == kLedsMailboxBackground) {
    ring = &boxes->background;
  } else {
    return -1;
  }
  // Callers are the control loop and the command threads: never wait.
  return sup_mbox2_tryput(ring, &request) == 0 ? 0 : -1;
}
