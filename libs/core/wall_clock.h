// The time of day as the program sends it to the services (the query that keeps a cache
// from answering with an old manifest or board).
#pragma once

#include <cstdint>

namespace tamri {

// Milliseconds since the Unix epoch by the system clock; 0 for a clock set before it.
std::uint64_t unix_millis_now() noexcept;

}  // namespace tamri
