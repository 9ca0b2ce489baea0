// Test support: a bounded wait for what another thread makes true.
#pragma once

#include <chrono>
#include <thread>

template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms && !predicate(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return predicate();
}
