// The wireless extensions of the board's radio, in the shape of the libiw
// calls that reach them. The socket that board_iw_sockets_open gives is a
// real descriptor, closed with close(); the interface address ioctls on it
// are the system's.
#pragma once

extern "C" {
#include <iwlib.h>
}

// A socket for the wireless requests, or -1.
int board_iw_sockets_open();
// Reads mode, network name, key, frequency and network ID: 0, or -1.
int board_iw_get_basic_config(int skfd, const char* ifname, wireless_config* info);
// Writes every field whose has_ flag is set: 0, or -1 when any write failed.
int board_iw_set_basic_config(int skfd, const char* ifname, wireless_config* info);
// Turns a key text into key bytes: the key size, or -1.
int board_iw_in_key_full(int skfd, const char* ifname, const char* input, unsigned char* key,
                         __u16* flags);
