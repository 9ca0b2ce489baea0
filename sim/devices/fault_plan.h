// Failures a test asks a simulated device for: an open that fails, or
// requests that fail with a chosen errno, by request code or all of them.
#pragma once

#include <map>
#include <mutex>

namespace sim {

class FaultPlan {
 public:
  static constexpr unsigned long kEveryRequest = 0;

  void fail_open(int error);
  // Request `code` (kEveryRequest: every request) fails with `error` until cleared.
  void fail(unsigned long code, int error);
  void clear();

  // 0, or the -errno an open or a request must fail with.
  int open_result() const;
  int request_result(unsigned long code) const;

 private:
  mutable std::mutex mutex_;
  int open_error_ = 0;
  std::map<unsigned long, int> request_errors_;
};

}  // namespace sim
