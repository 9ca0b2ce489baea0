/*
 * Simulates an i2c-dev bus: a program's descriptor reaches a Port, which forwards its calls to the
 * bus, and the bus passes messages to the slave attached at the address. An idle port is kept
 * registered at the path; once it is opened, another takes its place, which gives each open its
 * own slave address. Data transfers first ask for a scripted failure, then go to deliver, and end
 * in the traffic record. One mutex is held throughout, including during the slave's calls.
 */
#include "sim/devices/i2c_bus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uintptr_t kMaxSevenBitAddress = 0x7F;

}  // namespace

// Holds only the state of one open and leaves the work to the bus, whose mutex guards the address
// and open count.
class I2cBus::Port : public Device {
 public:
  explicit Port(I2cBus* bus) : bus_(bus) {}
  int open(int /*flags*/) override { return bus_->port_opened(this); }
  int close() override {
    bus_->port_closed(this);
    return 0;
  }
  ssize_t read(void* buffer, size_t size) override { return bus_->port_read(this, buffer, size); }
  ssize_t write(const void* buffer, size_t size) override {
    return bus_->port_write(this, buffer, size);
  }
  int ioctl(unsigned long request, void* arg) override {
    return bus_->port_ioctl(this, request, arg);
  }
  short poll(short /*events*/) override { return 0; }

  // Guarded by the bus.
  uint16_t address = 0;
  // Zero marks the port as idle, free to be registered for the next open.
  int opens = 0;

 private:
  I2cBus* bus_;
};

I2cBus::I2cBus(std::string path) : path_(std::move(path)) {}

I2cBus::~I2cBus() {
  uninstall();
}

// Call with mutex_ held. Closed ports are reused before a new one is made. The unique_ptr keeps a
// port's address fixed when the vector grows, which matters because register_device is given the
// raw pointer.
I2cBus::Port* I2cBus::idle_port() {
  for (auto& port : ports_) {
    if (port->opens == 0) {
      return port.get();
    }
  }
  ports_.push_back(std::make_unique<Port>(this));
  return ports_.back().get();
}

void I2cBus::install() {
  std::lock_guard lock(mutex_);
  installed_ = true;
  register_device(path_.c_str(), idle_port());
}

// Ports are not destroyed here, so pointers to those still open stay valid until the bus itself
// goes.
void I2cBus::uninstall() {
  std::lock_guard lock(mutex_);
  if (installed_) {
    unregister_device(path_.c_str());
    installed_ = false;
  }
}

// The slave is not owned and must outlive its attachment. A second attach at the same address
// replaces the first.
void I2cBus::attach(uint16_t address, I2cSlave* slave) {
  std::lock_guard lock(mutex_);
  slaves_[address] = slave;
}

void I2cBus::detach(uint16_t address) {
  std::lock_guard lock(mutex_);
  slaves_.erase(address);
}

std::vector<I2cTransfer> I2cBus::transfers() const {
  std::lock_guard lock(mutex_);
  return {transfers_.begin(), transfers_.end()};
}

void I2cBus::clear_transfers() {
  std::lock_guard lock(mutex_);
  transfers_.clear();
}

void I2cBus::fail_transfers(int error, int skip, int count) {
  std::lock_guard lock(mutex_);
  fail_error_ = error;
  fail_skip_ = skip;
  fail_count_ = count;
}

// Resets both kinds of failure: the scripted transfers here and the open and request faults in the
// plan, which has its own lock.
void I2cBus::clear_failures() {
  {
    std::lock_guard lock(mutex_);
    fail_error_ = 0;
    fail_skip_ = 0;
    fail_count_ = 0;
  }
  faults_.clear();
}

int I2cBus::open_descriptors() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& port : ports_) {
    count += port->opens;
  }
  return count;
}

int I2cBus::port_opened(Port* port) {
  std::lock_guard lock(mutex_);
  int result = faults_.open_result();
  // A refused open leaves the port idle and still registered, so the next open can try it again.
  if (result != 0) {
    return result;
  }
  // The next open must find a port of its own at the path.
  if (++port->opens == 1 && installed_) {
    register_device(path_.c_str(), idle_port());
  }
  return 0;
}

void I2cBus::port_closed(Port* port) {
  std::lock_guard lock(mutex_);
  if (port->opens > 0 && --port->opens == 0) {
    // The port may serve another open later, which must not inherit this one's slave.
    port->address = 0;
  }
}

// Uses up one step of the script per call. After fail_transfers(EIO, 2, 1) the first two calls
// give 0, the third -EIO and later ones 0. A negative count is never decremented, so it fails
// until cleared.
int I2cBus::scripted_failure() {
  if (fail_error_ == 0) {
    return 0;
  }
  if (fail_skip_ > 0) {
    --fail_skip_;
    return 0;
  }
  if (fail_count_ == 0) {
    return 0;
  }
  if (fail_count_ > 0) {
    --fail_count_;
  }
  return -fail_error_;
}

// An address without a slave answers -ENXIO, like a missing acknowledge. Read data goes into the
// message first, so the record has it, and reaches the caller's buffer only on success.
int I2cBus::deliver(I2cMessage& message, uint8_t* buffer) {
  auto it = slaves_.find(message.address);
  if (it == slaves_.end()) {
    return -ENXIO;
  }
  if ((message.flags & I2C_M_RD) != 0) {
    int result = it->second->transmit(message.data.data(), message.data.size());
    if (result == 0 && !message.data.empty()) {
      std::memcpy(buffer, message.data.data(), message.data.size());
    }
    return result;
  }
  return it->second->receive(message.data.data(), message.data.size());
}

void I2cBus::record(I2cTransfer transfer) {
  transfers_.push_back(std::move(transfer));
  if (transfers_.size() > kTransferLimit) {
    transfers_.pop_front();
  }
}

ssize_t I2cBus::port_write(Port* port, const void* buffer, size_t size) {
  std::lock_guard lock(mutex_);
  // Longer requests are shortened, not refused: a write of 10000 bytes sends 8192 and answers
  // 8192.
  size = std::min(size, kMaxMessageBytes);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  I2cMessage message{port->address, 0, std::vector<uint8_t>(bytes, bytes + size)};
  // A scripted failure is decided before delivery, so the slave does not see that transfer.
  int result = scripted_failure();
  if (result == 0) {
    result = deliver(message, nullptr);
  }
  ssize_t answer = result == 0 ? static_cast<ssize_t>(size) : result;
  record({I2cOp::kWrite, port->address, {std::move(message)}, static_cast<int>(answer)});
  return answer;
}

ssize_t I2cBus::port_read(Port* port, void* buffer, size_t size) {
  std::lock_guard lock(mutex_);
  size = std::min(size, kMaxMessageBytes);
  I2cMessage message{port->address, I2C_M_RD, std::vector<uint8_t>(size)};
  int result = scripted_failure();
  if (result == 0) {
    result = deliver(message, static_cast<uint8_t*>(buffer));
  }
  ssize_t answer = result == 0 ? static_cast<ssize_t>(size) : result;
  record({I2cOp::kRead, port->address, {std::move(message)}, static_cast<int>(answer)});
  return answer;
}

int I2cBus::port_ioctl(Port* port, unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
    // For these requests the argument is the address itself, not a pointer to it.
    uintptr_t address = reinterpret_cast<uintptr_t>(arg);
    int result = faults_.request_result(request);
    if (result == 0 && address > kMaxSevenBitAddress) {
      result = -EINVAL;
    }
    if (result == 0) {
      port->address = static_cast<uint16_t>(address);
    }
    // Refused selections are recorded as well; the port then keeps the address it had.
    record({I2cOp::kSetSlave, static_cast<uint16_t>(address), {}, result});
    return result;
  }
  if (request != I2C_RDWR) {
    return -ENOTTY;
  }
  const auto* data = static_cast<const i2c_rdwr_ioctl_data*>(arg);
  if (data == nullptr || data->msgs == nullptr) {
    return -EFAULT;
  }
  if (data->nmsgs > kMaxMessages) {
    return -EINVAL;
  }
  // All messages are checked before the first is delivered, so a malformed one cannot leave a
  // transfer half done. Such a request is not recorded and uses up no scripted failure.
  for (uint32_t i = 0; i < data->nmsgs; ++i) {
    if (data->msgs[i].len > kMaxMessageBytes || data->msgs[i].addr > kMaxSevenBitAddress ||
        (data->msgs[i].len > 0 && data->msgs[i].buf == nullptr)) {
      return -EINVAL;
    }
  }
  int result = faults_.request_result(request);
  // A request fault comes first and leaves the script untouched. The script counts a combined
  // transfer once, however many messages it has.
  if (result == 0) {
    result = scripted_failure();
  }
  I2cTransfer transfer{I2cOp::kCombined, port->address, {}, 0};
  // Each message goes to its own address; the port's selected one is only noted in the record. If
  // the second of three messages fails, two are recorded, the third is not sent and the answer is
  // the error instead of 3.
  for (uint32_t i = 0; i < data->nmsgs && result == 0; ++i) {
    const i2c_msg& linux_message = data->msgs[i];
    I2cMessage message{linux_message.addr, linux_message.flags, {}};
    if ((linux_message.flags & I2C_M_RD) != 0) {
      message.data.resize(linux_message.len);
    } else {
      message.data.assign(linux_message.buf, linux_message.buf + linux_message.len);
    }
    result = deliver(message, linux_message.buf);
    transfer.messages.push_back(std::move(message));
  }
  int answer = result == 0 ? static_cast<int>(data->nmsgs) : result;
  transfer.result = answer;
  record(std::move(transfer));
  return answer;
}

}  // namespace sim
