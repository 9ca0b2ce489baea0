/*
 * Opens the serial line to the sensor board in four steps: initialise, configure, connect, open
 * the socket. The first failure is returned at once. The last step is handed the link's read and
 * write pointers, which the other link functions call and which fermeture_uart_pic sets back to
 * null.
 */
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "flight/sensor_board/sensor_board.h"

int ouvrir_uart_pic() {
  adc_link_t* link = adc_link();
  std::memset(&link->com, 0, sizeof link->com);
  link->com.type = kVpComSerial;
  int result = vp_com_init(&link->com);
  if (!vp_com_succeeded(result)) {
    return result;
  }
  std::memset(&link->config, 0, sizeof link->config);
  std::snprintf(link->config.device, sizeof link->config.device, "%s", kAdcDevice);
  link->config.speed = B460800;
  link->config.sync_speed = B460800;
  link->config.sync = 0;
  link->config.blocking = 1;
  result = vp_com_local_config(&link->com, &link->config);
  if (!vp_com_succeeded(result)) {
    return result;
  }
  link->connection.up = 0;
  result = vp_com_connect(&link->com, &link->connection, 1);
  if (!vp_com_succeeded(result)) {
    return result;
  }
  std::memset(&link->socket, 0, sizeof link->socket);
  return vp_com_open_socket(&link->com, &link->socket, &link->read, &link->write);
}
