// The board's radio: the wireless extensions through libiw.
#include "board/wireless.h"

int board_iw_sockets_open() {
  return iw_sockets_open();
}

int board_iw_get_basic_config(int skfd, const char* ifname, wireless_config* info) {
  return iw_get_basic_config(skfd, ifname, info);
}

// skfd is the socket from board_iw_sockets_open; libiw sends its requests for the interface ifname
// through it, so it must still be open here.
int board_iw_set_basic_config(int skfd, const char* ifname, wireless_config* info) {
  return iw_set_basic_config(skfd, ifname, info);
}

int board_iw_in_key_full(int skfd, const char* ifname, const char* input, unsigned char* key,
                         __u16* flags) {
  return iw_in_key_full(skfd, ifname, input, key, flags);
}
