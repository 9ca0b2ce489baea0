// The Wi-Fi link's connect: joins the record's network name, and leaves the
// radio alone when it already carries that name.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/wireless.h"
#include "platform/com/vp_com_wifi.h"

int vp_com_wifi_connect(vp_com_t* link, void* connection_arg, int32_t /*word*/) {
  const auto* connection = static_cast<const vp_com_wifi_connection_t*>(connection_arg);
  if (link == nullptr || link->local_config == nullptr || connection == nullptr) {
    return kVpComParamError;
  }
  const auto* config = static_cast<const vp_com_wifi_config_t*>(link->local_config);
  const ifreq name = vp_com_interface_request(config->interface);
  const int skfd = board_iw_sockets_open();
  if (skfd < 0) {
    return -1;
  }
  wireless_config info{};
  board_iw_get_basic_config(skfd, name.ifr_name, &info);
  // Must follow the read, which would otherwise overwrite the mode and the marks set here.
  vp_com_wifi_prepare_join(config, &info);

  char wanted[kVpComNetworkNameSize + 1];
  std::snprintf(wanted, sizeof wanted, "%.*s", kVpComNetworkNameSize, connection->network_name);
  int result = 0;
  // The comparison covers 33 bytes, terminator included, so a name that merely begins the same
  // does not match: "net" and "net2" differ at the fourth byte. On a match nothing is written to
  // the radio, not even the mode prepared above.
  if (std::strncmp(info.essid, wanted, sizeof wanted) == 0) {
    vp_com_wifi_report_joined();
  } else {
    result = vp_com_wifi_join(skfd, name.ifr_name, wanted, &info);
  }
  ::close(skfd);
  return result;
}
