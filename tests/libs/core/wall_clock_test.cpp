// The wall clock in milliseconds: the system clock's time, not seconds or microseconds.
#include "core/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace tamri {
namespace {

std::uint64_t system_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(WallClock, MillisecondsSinceTheEpochBetweenTwoReadings) {
  const std::uint64_t before = system_millis();
  const std::uint64_t now = unix_millis_now();
  const std::uint64_t after = system_millis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tamri
