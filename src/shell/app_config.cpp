// The security policy of the page and its composition with the build's script hashes.
#include "shell/app_config.h"

namespace tamri::shell {

const std::vector<CspDirective>& configured_csp() {
  // The shell's own origins stand where a policy names the asset and bridge origins:
  // pictures and the bridge are both reached through the page's scheme here.
  static const std::vector<CspDirective> policy = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "asset:", kPageOrigin}},
      {"font-src", {"'self'"}},
      {"connect-src", {"'self'", "ipc:", kPageOrigin}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'none'"}},
  };
  return policy;
}

std::string compose_csp(std::span<const std::string> script_hashes, std::span<const std::string> style_hashes) {
  std::string out;
  for (const auto& [name, sources] : configured_csp()) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto source : sources) {
      out += ' ';
      out += source;
    }
    auto extra = name == "script-src" ? script_hashes : name == "style-src" ? style_hashes : std::span<const std::string>{};
    for (const auto& hash : extra) {
      out += ' ';
      out += hash;
    }
  }
  return out;
}

}  // namespace tamri::shell
