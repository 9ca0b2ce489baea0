// I2C transfers through Linux i2c-dev: one descriptor per driver, its slave
// chosen once with I2C_SLAVE; plain reads and writes, or one combined
// transfer of several messages with a single stop.
#pragma once

#include <linux/i2c.h>

#include <cstdint>

struct pal_i2c_handle_t {
  int fd;           // i2c-dev descriptor, -1 when closed
  int32_t address;  // 7-bit slave address
};

// One message of a combined transfer.
struct pal_i2c_msg_t {
  uint8_t* buffer;
  uint16_t length;
  uint16_t flags;  // kPalI2cRead for a read, 0 for a write
};

inline constexpr uint16_t kPalI2cRead = I2C_M_RD;
// The most messages one combined transfer carries.
inline constexpr int kPalI2cMaxMessages = 20;

// 0 or an errno value; a NULL path means "/dev/i2c-0".
int pal_i2c_open(pal_i2c_handle_t* handle, const char* path, int32_t address);
// Bytes written or read; 0 on failure.
int pal_i2c_tx(pal_i2c_handle_t* handle, const uint8_t* bytes, int count);
int pal_i2c_rx(pal_i2c_handle_t* handle, uint8_t* buffer, int count);
// One combined transfer: 0 when it went through, else an errno value.
int pal_i2c_msg(pal_i2c_handle_t* handle, const pal_i2c_msg_t* messages, int count);
int pal_i2c_close(pal_i2c_handle_t* handle);
