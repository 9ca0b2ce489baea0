// The client's UDP sockets: navdata comes back to the client's own port 5554,
// so the navdata socket is bound to it; AT commands go out of any port.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct client_link_t {
  int navdata_fd;
  int at_fd;
  sockaddr_in aircraft;  // port left 0; each send names its port
};

// false (with errno) when a socket cannot be made or bound.
bool client_link_open(client_link_t* link, const char* aircraft_address);
void client_link_close(client_link_t* link);

// The datagram that makes the aircraft send navdata to this client.
bool client_link_wake_navdata(const client_link_t& link);
bool client_link_send_at(const client_link_t& link, const std::string& commands);

// One navdata datagram within timeout_ms: its length, 0 on time-out, -1 on
// error. Longer datagrams than the buffer are cut (and so fail to parse).
long client_link_receive(const client_link_t& link, uint8_t* buffer, size_t size, int timeout_ms);
