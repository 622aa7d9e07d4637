// Finding the version number inside a headset's firmware version text.
#pragma once

#include <optional>
#include <string_view>

namespace tamri::session {

// The leftmost run of ASCII digits "." digits "." digits (the last group taking every
// digit that follows); none when the text holds no such run. "v3.10.2-rc" gives "3.10.2",
// "1.2.3.4" gives "1.2.3".
std::optional<std::string_view> find_dotted_version(std::string_view text);

}  // namespace tamri::session
