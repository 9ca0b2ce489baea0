/*
 * Gathers the interface address, the sensor version and the four motor versions and prints them as
 * one tagged line on standard output. kelvane_print_start_info passes the program's own version to
 * the general function, which fetches the rest itself. The motor texts come from the
 * configuration, so they show what it holds at the time of the call.
 */
#include "flight/main/startup/start_info.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "programs/kelvane/config/config_table.h"

namespace {

constexpr size_t kMacSize = 6;
// The sensor version keeps its major number from bit 16 up and its minor below: 65541 is 1 x 65536
// + 5 and prints as 1.5.
constexpr int32_t kPicMajorScale = 65536;
constexpr int32_t kPicMinorMask = 0xFFFF;

// All zero when the interface is missing: the block is still printed, it is
// what tells a person that the link never came up.
std::array<uint8_t, kMacSize> interface_address() {
  std::array<uint8_t, kMacSize> mac{};
  // The socket only serves as a handle for the ioctl; nothing is sent through it.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    return mac;
  }
  ifreq request{};
  // The request starts zeroed and the copy stops one byte short, so the name stays terminated.
  std::strncpy(request.ifr_name, kKelvaneStartInfoInterface, IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFHWADDR, &request) == 0) {
    for (size_t i = 0; i < kMacSize; ++i) {
      mac[i] = static_cast<uint8_t>(request.ifr_hwaddr.sa_data[i]);
    }
  }
  ::close(s);
  return mac;
}

}  // namespace

void kelvane_print_start_info_version(const kelvane_version_t& version, int32_t wifi_ok) {
  const std::array<uint8_t, kMacSize> mac = interface_address();
  const int32_t pic = config_get_pic_version();
  std::printf("\n\n\n");
  std::printf("<starting info>");
  std::printf("Version=\"Quadrel %d.%d.%d\"", version.major, version.minor, version.revision);
  std::printf(wifi_ok != 0 ? " WIFI=\"OK\"" : " WIFI=\"NOK\"");
  std::printf(" AddrMAC=\"");
  for (size_t i = 0; i + 1 < kMacSize; ++i) {
    std::printf("%.2X:", mac[i]);
  }
  std::printf("%.2X\"", mac[kMacSize - 1]);
  std::printf(" PICVersion=\"%d.%0d\"", pic / kPicMajorScale, pic & kPicMinorMask);
  std::printf(" Motor1Version=\"%s\"", config_get_motor1_soft());
  std::printf(" Motor2Version=\"%s\"", config_get_motor2_soft());
  std::printf(" Motor3Version=\"%s\"", config_get_motor3_soft());
  std::printf(" Motor4Version=\"%s\"", config_get_motor4_soft());
  std::printf("</starting info>\n");
  std::printf("\n\n\n");
  std::fflush(stdout);
}

void kelvane_print_start_info(int32_t wifi_ok) {
  kelvane_print_start_info_version(kKelvaneStartInfoVersion, wifi_ok);
}
