// Operating-system description for crash reports.
#include "crash/os_version.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace tamri::crash {
namespace {

// Builds one line of text about the running system: os_version_text reads an os-release file, has
// its pretty name parsed out, asks uname for the kernel release and joins the two. Either piece
// may be absent without failing the whole. The parsing and joining functions work on their
// arguments alone.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  // An empty file sets the stream's failbit here, yet the result is still an empty string, not
  // nullopt.
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> parse_os_release_pretty_name(std::string_view text) {
  std::optional<std::string> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.rfind(key, 0) != 0) continue;
    std::string_view raw = trim(std::string_view(line).substr(key.size()));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      // Stops at the matching quote and ignores what follows; without one, the rest of the line is
      // taken.
      for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Only double quotes honour the backslash: "a\"b" gives a"b.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    // No break: a later assignment replaces an earlier one.
    found = std::move(value);
  }
  if (found && trim(*found).empty()) return std::nullopt;
  return found;
}

std::string linux_version_text(const std::optional<std::string>& pretty_name,
                               const std::optional<std::string>& kernel_release) {
  std::string text = pretty_name ? std::string(trim(*pretty_name)) : "Linux";
  if (kernel_release && !kernel_release->empty()) text += ", kernel " + *kernel_release;
  return text;
}

std::string os_version_text() {
  std::optional<std::string> pretty;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_file(path)) {
      pretty = parse_os_release_pretty_name(*text);
      // The first readable file decides, even if it yields no name.
      break;
    }
  }
  std::optional<std::string> kernel;
  struct utsname names {};
  if (::uname(&names) == 0) kernel = std::string(names.release);
  return linux_version_text(pretty, kernel);
}

}  // namespace tamri::crash
