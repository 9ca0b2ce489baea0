/*
 * Opens, uses and closes Linux i2c-dev descriptors kept in the caller's handle. pal_i2c_open binds
 * a descriptor to one slave, and the transfer calls then work on the descriptor it stored. Plain
 * transfers report a byte count, while the other calls report 0 or an errno value.
 */
#include "platform/drivers/i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <array>
#include <cerrno>

#include "board/board.h"
#include "platform/os/sup_thread.h"

namespace {

constexpr const char* kDefaultBus = "/dev/i2c-0";

int fail(const char* operation, int error) {
  sup_assert_line(operation);
  return error;
}

}  // namespace

int pal_i2c_open(pal_i2c_handle_t* handle, const char* path, int32_t address) {
  if (handle == nullptr) {
    return fail("pal_i2c_open", EINVAL);
  }
  int fd = board_open(path != nullptr ? path : kDefaultBus, O_RDWR);
  if (fd < 0) {
    return fail("pal_i2c_open", errno);
  }
  if (board_ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
    // Saved first, because board_close may overwrite errno.
    int error = errno;
    board_close(fd);
    return fail("pal_i2c_open", error);
  }
  // Stored only once both steps have succeeded, so a failed open leaves the handle as it was.
  handle->fd = fd;
  handle->address = address;
  return 0;
}

namespace {

// One read or write, repeated while a signal interrupts it; 0 on failure.
template <typename Call>
int byte_transfer(pal_i2c_handle_t* handle, const void* buffer, int count, const char* operation,
                  Call call) {
  if (handle == nullptr || buffer == nullptr || count < 0) {
    fail(operation, EINVAL);
    return 0;
  }
  ssize_t done;
  do {
    done = call(handle->fd, static_cast<size_t>(count));
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    fail(operation, errno);
    return 0;
  }
  // May be less than count: only an interrupted call is repeated, not a short one, so callers
  // compare the result with the size they asked for.
  return static_cast<int>(done);
}

}  // namespace

int pal_i2c_tx(pal_i2c_handle_t* handle, const uint8_t* bytes, int count) {
  return byte_transfer(handle, bytes, count, "pal_i2c_tx",
                       [bytes](int fd, size_t size) { return board_write(fd, bytes, size); });
}

int pal_i2c_rx(pal_i2c_handle_t* handle, uint8_t* buffer, int count) {
  return byte_transfer(handle, buffer, count, "pal_i2c_rx",
                       [buffer](int fd, size_t size) { return board_read(fd, buffer, size); });
}

int pal_i2c_msg(pal_i2c_handle_t* handle, const pal_i2c_msg_t* messages, int count) {
  if (handle == nullptr || messages == nullptr) {
    return fail("pal_i2c_msg", EINVAL);
  }
  // Checked before the copy below, whose array holds 20 entries.
  if (count < 0 || count > kPalI2cMaxMessages) {
    return EINVAL;
  }
  std::array<i2c_msg, kPalI2cMaxMessages> linux_messages{};
  for (int i = 0; i < count; ++i) {
    // The buffers are passed by pointer, so a read message fills the caller's memory directly.
    linux_messages[i].addr = static_cast<uint16_t>(handle->address);
    linux_messages[i].flags = messages[i].flags;
    linux_messages[i].len = messages[i].length;
    linux_messages[i].buf = messages[i].buffer;
  }
  i2c_rdwr_ioctl_data transfer{};
  transfer.msgs = linux_messages.data();
  transfer.nmsgs = static_cast<uint32_t>(count);
  // The kernel answers with the number of messages it carried.
  if (board_ioctl(handle->fd, I2C_RDWR, &transfer) < 0) {
    return fail("pal_i2c_msg", errno);
  }
  return 0;
}

int pal_i2c_close(pal_i2c_handle_t* handle) {
  if (handle == nullptr) {
    return fail("pal_i2c_close", EINVAL);
  }
  int fd = handle->fd;
  // Cleared before the close, so the handle does not keep a descriptor number the system may hand
  // out again.
  handle->fd = -1;
  if (board_close(fd) < 0) {
    return fail("pal_i2c_close", errno);
  }
  return 0;
}
