// Work buffers of the solvers and the analyser: taken from the application's
// allocator, zeroed, and given back on every return.
#pragma once

#include <cstddef>

#include "platform/os/os_memory.h"

namespace harmonisation {

template <typename T>
class OsBuffer {
 public:
  explicit OsBuffer(size_t count) : data_(static_cast<T*>(os_malloc(count * sizeof(T)))) {
    for (size_t i = 0; data_ != nullptr && i < count; ++i) {
      data_[i] = T(0);
    }
  }
  ~OsBuffer() { os_free(data_); }
  OsBuffer(const OsBuffer&) = delete;
  OsBuffer& operator=(const OsBuffer&) = delete;
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_;
};

}  // namespace harmonisation
