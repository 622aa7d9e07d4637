// Waiting on a condition another thread makes true: polled briefly, never a fixed pause.
#pragma once

#include <chrono>
#include <thread>

#include "support/time_scale.h"

namespace tamri::test {

// True as soon as `condition` holds; false if it still does not after `limit` (10 s
// unless a peer, such as a real server, may need longer), scaled by the machine's time
// scale. Looks again every `every`: longer where each look costs a process or a bus call.
template <class F>
bool eventually(F condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::steady_clock::duration every = std::chrono::microseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return condition();
}

}  // namespace tamri::test
