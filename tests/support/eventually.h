#pragma once

#include <chrono>
#include <thread>

#include "base/clock.h"

namespace qv::test {

// Whether `condition` comes to hold, for what happens in another process and cannot be awaited. The limit
// only bounds a failing test.
template <class Condition>
[[nodiscard]] bool Eventually(Condition condition, Duration limit = 60s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace qv::test
