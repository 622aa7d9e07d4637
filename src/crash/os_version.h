// The operating-system line of a crash report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamri::crash {

// This machine's system: the os-release PRETTY_NAME and the kernel release, e.g.
// "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64".
std::string os_version_text();

// The pieces of os_version_text(), kept apart so they can be tested.
std::optional<std::string> parse_os_release_pretty_name(std::string_view text);
std::string linux_version_text(const std::optional<std::string>& pretty_name,
                               const std::optional<std::string>& kernel_release);

}  // namespace tamri::crash
