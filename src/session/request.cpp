// Request keys and their log form.
#include "session/request.h"

#include <fmt/format.h>

namespace tamri::session {

const char* origin_name(RequestOrigin origin) {
  switch (origin) {
    case RequestOrigin::User: return "User";
    case RequestOrigin::Internal: return "Internal";
    case RequestOrigin::Probe: return "Probe";
  }
  return "User";
}

RequestKey request_key_of(std::uint16_t vendor, std::uint16_t command) {
  if (vendor == kGaiaVendor)
    return RequestKey{true, vendor, static_cast<std::uint16_t>(command >> 9), static_cast<std::uint8_t>(command & 0x7F)};
  return RequestKey{false, vendor, static_cast<std::uint16_t>(command & 0x7FFF), 0};
}

std::string key_debug(const RequestKey& key) {
  if (key.v3) return fmt::format("V3 {{ vendor: {}, feature: {}, id: {} }}", key.vendor, key.feature_or_command, key.id);
  return fmt::format("Legacy {{ vendor: {}, command: {} }}", key.vendor, key.feature_or_command);
}

}  // namespace tamri::session
