// Waiting on a condition another thread makes true: polled briefly, never a fixed pause.
#pragma once

#include <chrono>
#include <thread>

namespace tamri::test {

// True as soon as `condition` holds; false if it still does not after about 2 s.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return condition();
}

}  // namespace tamri::test
