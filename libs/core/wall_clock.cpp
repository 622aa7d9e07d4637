// The system clock in whole milliseconds.
#include "core/wall_clock.h"

#include <chrono>

namespace tamri {

std::uint64_t unix_millis_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tamri
