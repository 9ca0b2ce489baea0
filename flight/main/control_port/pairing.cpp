#include "flight/main/control_port/pairing.h"

#include <cctype>
#include <cstring>

#include "board/board.h"
#include "flight/main/leds/leds.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"
#include "programs/kelvane/config/config_table.h"

namespace {

constexpr size_t kMacGroups = 6;
constexpr size_t kMacTextLength = kMacGroups * 3 - 1;  // "xx:" five times, then "xx"

// Shows the pairing state on the LEDs: a short blink when paired, the
// unpaired pattern otherwise.
void show_pairing(const char* owner) {
  if (strcmp(owner, kPairingNoOwner) != 0) {
    leds_request(kPairingLedPaired, kPairingLedPairedHz, kPairingLedPairedSeconds,
                 kLedsMailboxPriority);
  } else {
    leds_request(kPairingLedUnpaired, kPairingLedUnpairedHz, 0, kLedsMailboxPriority);
  }
}

// The address goes to the script as its only argument, never through a
// shell; anything but a MAC address is not passed at all.
int run_script(const char* owner) {
  if (!pairing_mac_well_formed(owner)) {
    syslog_printf(kLogAll, "Pairing refused: the owner address is not a MAC address\n");
    return -1;
  }
  const char* const argv[] = {kPairingScript, owner, nullptr};
  board_run(argv);
  return 0;
}

}  // namespace

bool pairing_mac_well_formed(const char* text) {
  if (text == nullptr || strnlen(text, kMacTextLength + 1) != kMacTextLength) {
    return false;
  }
  for (size_t i = 0; i < kMacTextLength; ++i) {
    const bool separator = i % 3 == 2;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (separator ? c != ':' : isxdigit(c) == 0) {
      return false;
    }
  }
  return true;
}

int pairing_run() {
  // The record's field may change under us: work on a terminated copy.
  char owner[kConfigStringSize];
  memcpy(owner, config_record.owner_mac, sizeof(owner));
  owner[sizeof(owner) - 1] = 0;

  sup_thread_t* self = os_thread_self();
  if (self == nullptr) {
    return run_script(owner);
  }
  const int32_t priority = self->priority;
  os_thread_set_priority(self, kPairingPriority);
  show_pairing(owner);
  const int result = run_script(owner);
  os_thread_set_priority(self, priority);
  return result;
}
