// An I2C bus behind an i2c-dev node ("/dev/i2c-0"): slaves attached by 7-bit
// address, plain reads and writes to the slave a descriptor selected with
// I2C_SLAVE, combined I2C_RDWR transfers, and a record of all traffic.
//
// As with i2c-dev, the slave address belongs to the open descriptor: the bus
// serves each open through a port of its own, so that two drivers on one bus
// (the power chip and a camera sensor) never see each other's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/sim/sim_device.h"
#include "sim/devices/fault_plan.h"

namespace sim {

// A device on the bus. Each call is one message; it runs with the bus held,
// so it must not call back into the bus.
class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  // The master writes `count` bytes. 0, or -errno (-ENXIO for a NACK).
  virtual int receive(const uint8_t* bytes, size_t count) = 0;
  // The master reads `count` bytes. 0, or -errno.
  virtual int transmit(uint8_t* bytes, size_t count) = 0;
};

enum class I2cOp { kSetSlave, kWrite, kRead, kCombined };

struct I2cMessage {
  uint16_t address;
  uint16_t flags;             // I2C_M_RD for a read
  std::vector<uint8_t> data;  // written, or read back
  bool operator==(const I2cMessage&) const = default;
};

// One operation on the bus, recorded when it completed. kSetSlave carries
// the address only; kWrite and kRead one message; kCombined its messages up
// to the one that failed.
struct I2cTransfer {
  I2cOp op;
  uint16_t address;
  std::vector<I2cMessage> messages;
  int result;  // what the program was answered: a count, 0 or -errno
  bool operator==(const I2cTransfer&) const = default;
};

class I2cBus {
 public:
  // Most messages one I2C_RDWR carries, and most bytes of a message, as the kernel has them.
  static constexpr uint32_t kMaxMessages = 42;
  static constexpr size_t kMaxMessageBytes = 8192;

  explicit I2cBus(std::string path);
  // Uninstalls; every descriptor on the bus must be closed by then.
  ~I2cBus();
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  void install();
  void uninstall();
  const std::string& path() const { return path_; }

  void attach(uint16_t address, I2cSlave* slave);
  void detach(uint16_t address);

  std::vector<I2cTransfer> transfers() const;
  void clear_transfers();
  // The next `skip` data transfers go through, then `count` fail with
  // `error` (-1: every one). Plain reads, writes and I2C_RDWR all count.
  void fail_transfers(int error, int skip = 0, int count = -1);
  void clear_failures();
  // Open failures, and failures of a request code (I2C_SLAVE, I2C_RDWR).
  FaultPlan& faults() { return faults_; }
  int open_descriptors() const;

 private:
  class Port;

  int port_opened(Port* port);
  void port_closed(Port* port);
  ssize_t port_write(Port* port, const void* buffer, size_t size);
  ssize_t port_read(Port* port, void* buffer, size_t size);
  int port_ioctl(Port* port, unsigned long request, void* arg);
  // Called with the bus held.
  int scripted_failure();
  int deliver(I2cMessage& message, uint8_t* buffer);
  void record(I2cTransfer transfer);
  Port* idle_port();

  static constexpr size_t kTransferLimit = 100000;

  std::string path_;
  mutable std::mutex mutex_;
  bool installed_ = false;
  std::vector<std::unique_ptr<Port>> ports_;
  std::map<uint16_t, I2cSlave*> slaves_;
  std::deque<I2cTransfer> transfers_;
  int fail_error_ = 0;
  int fail_skip_ = 0;
  int fail_count_ = 0;
  FaultPlan faults_;
};

}  // namespace sim
