/*
 * Keeps the errnos a test sets, under its own lock, and hands them back negated, or 0 for no
 * failure.
 */
#include "sim/devices/fault_plan.h"

namespace sim {

void FaultPlan::fail_open(int error) {
  std::lock_guard lock(mutex_);
  open_error_ = error;
}

void FaultPlan::fail(unsigned long code, int error) {
  std::lock_guard lock(mutex_);
  request_errors_[code] = error;
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  open_error_ = 0;
  request_errors_.clear();
}

int FaultPlan::open_result() const {
  std::lock_guard lock(mutex_);
  return -open_error_;
}

// An entry for the code itself wins over kEveryRequest, so a code set to 0 still passes while the
// others fail.
int FaultPlan::request_result(unsigned long code) const {
  std::lock_guard lock(mutex_);
  auto it = request_errors_.find(code);
  if (it == request_errors_.end()) {
    it = request_errors_.find(kEveryRequest);
  }
  return it == request_errors_.end() ? 0 : -it->second;
}

}  // namespace sim
