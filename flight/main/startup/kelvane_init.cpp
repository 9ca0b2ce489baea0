/*
 * Prepares what the threads share before they start. kelvane_init sets up the command codec, loads
 * the configuration and binds its record, then fills the communication server's record and socket
 * table, and initialises the flag groups last. Remote configuration changes reach the state word
 * through a hook registered before the load.
 */
#include "flight/main/startup/kelvane_init.h"

#include <cstring>

#include "flight/acquisition/acquisition.h"
#include "flight/at/atcmd.h"
#include "flight/main/control_port/control_port.h"
#include "flight/main/startup/kelvane_hooks.h"
#include "flight/navdata_server/navdata_server.h"
#include "flight/state/kelvane_state.h"
#include "platform/atcodec/atcodec.h"
#include "platform/com/com_config.h"
#include "platform/com/vp_com_server.h"
#include "platform/config/config_store.h"
#include "platform/os/sup_sync.h"
#include "programs/kelvane/config/config_table.h"

// The server record keeps a pointer to this table, so it must outlive the server.
vp_com_socket_t kelvane_com_sockets[kKelvaneSocketCount];

namespace {

// A remote configuration change shows in the state word until the save.
void mark_config_busy() {
  kelvane_state_set(STATE_CONFIG_BUSY, 1);
}

}  // namespace

void kelvane_com_init() {
  vp_com_server_t& server = kelvane_state_record.com_server;
  server.link = com_config_wifi_link();
  server.local_config = com_config_wifi_interface();
  server.connection = com_config_wifi_connection();
  server.socket_count = kKelvaneSocketCount;
  server.sockets = kelvane_com_sockets;
  server.timeout_armed = 0;
  server.timeout_s = kKelvaneServerTimeoutS;
  server.timeout_us = 0;

  // Clears the whole table before the calls below, which are given only descriptors 0, 2, 4 and 5;
  // run later, it would wipe their entries.
  std::memset(kelvane_com_sockets, 0, sizeof kelvane_com_sockets);
  navdata_server_config(&kelvane_com_sockets[kKelvaneSocketNavdata]);
  atcmd_server_config(&kelvane_com_sockets[kKelvaneSocketAtcmd]);
  kelvane_init_hook(&kelvane_com_sockets[kKelvaneSocketHook]);
  control_port_config(&kelvane_com_sockets[kKelvaneSocketControl]);
}

int kelvane_init() {
  // The codec keeps its own copy of the operations.
  const atcodec_ops_t ops = atcmd_ops;
  atcodec_init(&ops);
  config_set_busy_hook(mark_config_busy);
  // Synchronous: every later step reads the record.
  config_init(0);
  config_bind_record(&config_record);
  kelvane_com_init();
  vp_com_server_ready_init();
  sup_flag_init(&navdata_tick_flags);
  sup_flag_init(&video_start_flags);
  return sup_flag_init(&acq_start_flags);
}
