// The Wi-Fi link's local configuration: addresses and key, set up only on a
// secured link.
#include <unistd.h>

#include "board/wireless.h"
#include "platform/com/vp_com_wifi.h"

int vp_com_wifi_local_config(void* config_arg) {
  const auto* config = static_cast<const vp_com_wifi_config_t*>(config_arg);
  if (config == nullptr || config->secure != 1) {
    return 0;
  }
  vp_com_interface_configure(config->interface, config->address, config->broadcast,
                             config->netmask);
  const ifreq name = vp_com_interface_request(config->interface);
  const int skfd = board_iw_sockets_open();
  if (skfd < 0) {
    return -1;
  }
  wireless_config info{};
  vp_com_wifi_leave_network(skfd, name.ifr_name, &info);
  const int result = vp_com_wifi_apply_key(skfd, config, &info);
  ::close(skfd);
  return result;
}
