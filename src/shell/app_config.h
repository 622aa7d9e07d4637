// The program's fixed configuration: its identity (platform/app_identity.h), the one
// window, the page's security policy and where the page is served from. Nothing here is
// read at run time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_identity.h"

namespace tamri::shell {

// The program's identity, under the names the shell gives it.
using platform::kDescription;
using platform::kIdentifier;
using platform::kPackageName;
using platform::kProductName;
using platform::kVersion;

// The page's scheme and origin. The page is served only from here; the bridge answers
// calls only from pages of this origin.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "app://localhost";
// The entry page is served for the root, the address the page's router expects.
inline constexpr std::string_view kEntryUrl = "app://localhost/";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  int width = 1024, height = 720;
  int min_width = 900, min_height = 640;
  bool center = true;
  bool resizable = true;
  bool decorations = true;
};
inline constexpr WindowConfig kMainWindow{};

// One directive of the policy: its name and its sources, in order.
using CspDirective = std::pair<std::string_view, std::vector<std::string_view>>;

// The configured policy, ten directives in order.
const std::vector<CspDirective>& configured_csp();

// The policy as served with an HTML page: the configured directives with the script
// hashes added to "script-src" and the style hashes to "style-src"; directives joined
// by "; ", sources by " ".
std::string compose_csp(std::span<const std::string> script_hashes,
                        std::span<const std::string> style_hashes = {});

}  // namespace tamri::shell
