// Who the program is: its name, version, identifier and package name, as the desktop,
// its own folders and the servers it talks to know it. Fixed when the program is built.
#pragma once

#include <string_view>

namespace tamri::platform {

inline constexpr std::string_view kProductName = "Tamri App";
inline constexpr std::string_view kVersion = TAMRI_APP_VERSION;
inline constexpr std::string_view kIdentifier = "com.tamri.desktop";
inline constexpr std::string_view kDescription = "Tamri App \u2014 desktop companion for Tamri headphones";
inline constexpr std::string_view kPackageName = "tamri-app";

}  // namespace tamri::platform
