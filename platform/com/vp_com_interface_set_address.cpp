// One IPv4 address of an interface, written only when the interface's
// address differs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cstring>

#include "platform/com/vp_com_wifi.h"

// Returns 0 when the address is already in place or was written, and -1 for a null or unparsable
// text or a refused write. Failing to read the current address, as on an interface that has none
// yet, is no error: the write simply goes ahead.
int vp_com_interface_set_address(int socket, const char* interface, unsigned long request,
                                 const char* address) {
  in_addr wanted{};
  if (address == nullptr || inet_aton(address, &wanted) == 0) {
    return -1;
  }
  ifreq current = vp_com_interface_request(interface);
  if (::ioctl(socket, SIOCGIFADDR, &current) == 0 && current.ifr_addr.sa_family == AF_INET) {
    sockaddr_in shown{};
    std::memcpy(&shown, &current.ifr_addr, sizeof shown);
    if (shown.sin_addr.s_addr == wanted.s_addr) {
      return 0;
    }
  }
  ifreq change = vp_com_interface_request(interface);
  sockaddr_in value{};
  value.sin_family = AF_INET;
  value.sin_addr = wanted;
  std::memcpy(&change.ifr_addr, &value, sizeof value);
  return ::ioctl(socket, request, &change) < 0 ? -1 : 0;
}
