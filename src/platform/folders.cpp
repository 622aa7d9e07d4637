// XDG folder resolution for Linux and the fixed folders used by tests.
#include "platform/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <sstream>
#include <string>
#include <system_error>

#include "core/expected.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

tamri::expected<fs::path, std::string> home_dir(const Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty()) return tamri::unexpected(std::string("HOME is not set"));
  fs::path path(*home);
  if (!path.is_absolute()) return tamri::unexpected("HOME is not an absolute path: " + *home);
  return path;
}

// An XDG base directory: the variable when it holds an absolute path, else the
// fallback under the home folder.
tamri::expected<fs::path, std::string> xdg_base(const Environment& env, std::string_view variable,
                                                std::string_view fallback) {
  if (auto value = env.get(variable); value && !value->empty()) {
    fs::path path(*value);
    if (path.is_absolute()) return path.lexically_normal();
  }
  const fs::path home = TAMRI_TRY(home_dir(env));
  return (home / fallback).lexically_normal();
}

// Compares two folders as the file system sees them (symbolic links followed where
// the path exists), falling back to the text when that cannot be worked out.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  auto ca = fs::weakly_canonical(a, ec_a);
  auto cb = fs::weakly_canonical(b, ec_b);
  if (ec_a || ec_b) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

std::string trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<fs::path> parse_user_dirs_download(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string line = trim_blank(raw);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    if (line.empty() || line.front() == '#' || line.rfind(key, 0) != 0) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.size() < 2 || rest.front() != '"') continue;
    // The value is double-quoted; a backslash escapes the next character.
    std::string value;
    bool closed = false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(rest[i]);
      }
    }
    if (!closed) continue;
    fs::path path;
    if (value == "$HOME") {
      path = home;
    } else if (value.rfind("$HOME/", 0) == 0) {
      path = home / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      continue;  // only "$HOME/..." and absolute paths are valid here
    }
    found = path.lexically_normal();  // a later line overrides an earlier one
  }
  return found;
}

tamri::expected<fs::path, std::string> LinuxFolders::roaming_data() const {
  return TAMRI_TRY(xdg_base(env_, "XDG_CONFIG_HOME", ".config")) / kAppIdentifier;
}

tamri::expected<fs::path, std::string> LinuxFolders::local_data() const {
  const fs::path base = TAMRI_TRY(xdg_base(env_, "XDG_DATA_HOME", ".local/share"));
  auto roaming = roaming_data();
  if (roaming && same_folder(roaming->parent_path(), base)) return *roaming / "local";
  return base / kAppIdentifier;
}

tamri::expected<fs::path, std::string> LinuxFolders::cache() const {
  const fs::path base = TAMRI_TRY(xdg_base(env_, "XDG_CACHE_HOME", ".cache"));
  auto roaming = roaming_data();
  if (roaming && same_folder(roaming->parent_path(), base)) return *roaming / "cache";
  auto local = local_data();
  if (local && same_folder(local->parent_path(), base)) return *local / "cache";
  return base / kAppIdentifier;
}

tamri::expected<fs::path, std::string> LinuxFolders::downloads() const { return look_up_downloads().folder; }

DownloadsLookup LinuxFolders::look_up_downloads() const {
  DownloadsLookup lookup;
  auto home = home_dir(env_);
  if (!home) {
    lookup.folder = tamri::unexpected(home.error());
    return lookup;
  }
  fs::path folder = *home / "Downloads";
  if (auto config = xdg_base(env_, "XDG_CONFIG_HOME", ".config")) {
    // A few lines; whatever else took the file's name is not read. The user's own file
    // (a link to where the user keeps it is followed), not the program's, read only where
    // the folder rule lets the program's own files be read: a line of someone else's would
    // send the crash reports to their folder.
    constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;
    const fs::path user_dirs = *config / "user-dirs.dirs";
    std::string text;
    std::error_code error;
    const ReadOutcome read = read_whole_file(user_dirs, kMaxUserDirsBytes, text, error, FileOwner::User);
    if (read == ReadOutcome::Read) {
      if (auto path = parse_user_dirs_download(text, *home)) folder = *path;
    } else if (refusal_of(error) != FileRefusal::None) {
      lookup.refused.push_back(user_dirs.string() + ": " + error.message());
    }
  }
  // There as the crash reports are written into it: every folder on its path, itself
  // included, and each link on the way judged by the folder rule, so that a folder its
  // reports could not reach leaves them to the log folder.
  auto opened = open_user_folder(folder);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory) {
    lookup.folder = tamri::unexpected("Downloads folder " + folder.string() + " does not exist");
  } else if (!opened) {
    const std::string why = "Downloads folder " + folder.string() + ": " + opened.error().message();
    if (refusal_of(opened.error()) != FileRefusal::None) lookup.refused.push_back(why);
    lookup.folder = tamri::unexpected(why);
  } else {
    lookup.folder = folder;
  }
  return lookup;
}

tamri::expected<void, std::error_code> may_make_files_in(const fs::path& folder) {
  auto opened = TAMRI_TRY(open_user_folder(folder));
  // Asked of the folder itself through its descriptor, with the identity the program
  // makes files with: a folder the user may not write (another user's, even at 0755), one
  // that is immutable or on a read-only mount, refuses here as a new file in it would.
  if (::faccessat(opened.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return tamri::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

tamri::expected<fs::path, std::string> FixedFolders::roaming_data() const {
  if (!roaming_) return tamri::unexpected(std::string("roaming data folder not available"));
  return *roaming_;
}

tamri::expected<fs::path, std::string> FixedFolders::local_data() const {
  if (!local_) return tamri::unexpected(std::string("local data folder not available"));
  return *local_;
}

tamri::expected<fs::path, std::string> FixedFolders::downloads() const {
  if (!downloads_) return tamri::unexpected(std::string("Downloads folder not available"));
  return *downloads_;
}

fs::path resource_folder(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.filename() == "bin") return folder.parent_path() / "share" / std::string(kPackageName);
  return folder;
}

}  // namespace tamri::platform
