#include "flight/main/control_port/pairing.h"
#include "platform/config/config_store.h"
#include "programs/kelvane/config/config_table.h"

namespace {

// Both release events (long and short) have bit 0 clear and bit 1 set.
constexpr int32_t kPressBit = 0x1;
constexpr int32_t kReleaseBit = 0x2;

}  // namespace

int app_unpair_button(int32_t /*key_code*/, int32_t event, void* /*user_data*/) {
  if ((event & kPressBit) != 0 || (event & kReleaseBit) == 0) {
    return 0;
  }
  config_set_owner_mac(kPairingNoOwner);
  config_request_save();
  return pairing_run();
}
