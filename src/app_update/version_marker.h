// The version marker: every build of the program carries, in its executable, the text
// "TAMRI-VERSION:" followed by its version and a NUL byte, as it carries its build
// identifier. The self-updater reads it from a verified download, so that the version
// it installs is bound to the signed bytes rather than to the unsigned release document.
#pragma once

#include <string_view>

// For the program's own marker, built by string-literal concatenation:
// TAMRI_VERSION_MARKER_PREFIX "1.5.0".
#define TAMRI_VERSION_MARKER_PREFIX "TAMRI-VERSION:"

namespace tamri::app_update {

inline constexpr std::string_view kVersionMarkerPrefix = TAMRI_VERSION_MARKER_PREFIX;
// The longest version text a marker is read with.
inline constexpr std::size_t kMaxMarkedVersion = 64;

}  // namespace tamri::app_update
