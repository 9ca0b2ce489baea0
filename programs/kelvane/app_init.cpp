// The flight program's application start-up: its components in dependency
// order, then the thread table.
#include <sys/mman.h>

#include <cstdint>

#include "board/board.h"
#include "flight/main/bringup/bringup.h"
#include "flight/main/startup/kelvane_init.h"
#include "flight/sensor_board/sensor_board.h"
#include "platform/log/syslog.h"
#include "platform/os/startup.h"
#include "platform/os/thread_table.h"
#include "programs/kelvane/config/config_table.h"
#include "programs/kelvane/kelvane_links.h"
#include "programs/kelvane/kelvane_thread_table.h"

namespace {

// Boards with this sensor firmware or older keep no production record worth
// copying into the configuration.
constexpr int32_t kPicVersionWithProductionRecord = 0x40012;
constexpr int32_t kHardwareInitArgument = 5;

}  // namespace

int app_init() {
  // Page faults must not stall the 200 Hz loop.
  board_mlockall(MCL_CURRENT | MCL_FUTURE);
  kelvane_install_links();
  const uint16_t hardware = static_cast<uint16_t>(hardware_init(kHardwareInitArgument));
  if (hardware != 0) {
    return hardware;
  }
  syslog_init();
  kelvane_init();
  if (config_get_pic_version() > kPicVersionWithProductionRecord) {
    pic_sync_production_config();
  }
  return thread_table_start_all(kelvane_thread_table);
}
