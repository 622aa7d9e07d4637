// The operating-system line of a crash report.
#pragma once

#include <cstdint>
#include <functional>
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

// The Windows version text from the values under
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion", read through the given readers:
// e.g. "Windows 11 Pro 23H2 (build 22631.4602)". Kept for reports of Windows builds.
struct WindowsVersionValues {
  std::function<std::optional<std::string>(std::string_view)> read_text;      // REG_SZ values
  std::function<std::optional<std::uint32_t>(std::string_view)> read_number;  // REG_DWORD values
};
std::string windows_version_text(const WindowsVersionValues& values);

}  // namespace tamri::crash
