// The process environment and the fixed-map stand-in.
#include "platform/environment.h"

#include <cstdlib>

namespace tamri::platform {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  // Copied, since a later setenv may invalidate the pointer; a variable set but empty gives "",
  // not nullopt.
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

const Environment& process_environment() {
  // Built once, on the first call; later calls return the same object.
  static const ProcessEnvironment env;
  return env;
}

}  // namespace tamri::platform
