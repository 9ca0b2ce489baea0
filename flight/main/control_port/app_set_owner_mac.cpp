#include "flight/main/control_port/pairing.h"
#include "platform/config/config_store.h"
#include "programs/kelvane/config/config_table.h"

int app_set_owner_mac(const char* text) {
  // The setter keeps the field terminated whatever the text's length.
  config_set_owner_mac(text != nullptr ? text : kPairingNoOwner);
  config_request_save();
  return pairing_run();
}
