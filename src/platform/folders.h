// The program's own folders: roaming data (settings), local data (logs, downloads
// of the program), its caches and the user's Downloads folder (crash reports).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "platform/app_identity.h"
#include "platform/environment.h"

namespace tamri::platform {

// The program's identifier names both data folders.
inline constexpr std::string_view kAppIdentifier = kIdentifier;

// The user's Downloads folder as it was looked for: the folder, and what the folder rule
// refused on the way to it (user-dirs.dirs, or the folder it or the home names), each
// said as what it was and why, for the start to tell the user where crash reports go.
struct DownloadsLookup {
  tamri::expected<std::filesystem::path, std::string> folder;
  std::vector<std::string> refused;
};

class Folders {
 public:
  virtual ~Folders() = default;
  // The program's roaming data folder (already joined with the identifier).
  virtual tamri::expected<std::filesystem::path, std::string> roaming_data() const = 0;
  // The program's local data folder (already joined with the identifier); never the
  // same folder as roaming_data().
  virtual tamri::expected<std::filesystem::path, std::string> local_data() const = 0;
  // The user's Downloads folder itself.
  virtual tamri::expected<std::filesystem::path, std::string> downloads() const = 0;
  // The same, with what was refused on the way to it.
  virtual DownloadsLookup look_up_downloads() const { return {downloads(), {}}; }
};

// The XDG base and user directories:
//   roaming = $XDG_CONFIG_HOME (else ~/.config) / com.tamri.desktop
//   local   = $XDG_DATA_HOME (else ~/.local/share) / com.tamri.desktop
//   cache   = $XDG_CACHE_HOME (else ~/.cache) / com.tamri.desktop
//   Downloads = XDG_DOWNLOAD_DIR of user-dirs.dirs (else ~/Downloads), only when it
//   exists as a folder. user-dirs.dirs is read, and the Downloads folder taken, only
//   where the folder rule (platform/private_files.h) lets the program keep its files.
// When both base directories name the same folder, local data moves to the
// subfolder "local" of the roaming folder so the two stay apart; a cache base that is
// one of them puts the cache in the subfolder "cache" of the program's folder there.
// Relative values of the XDG variables are ignored, as the XDG rules ask.
class LinuxFolders final : public Folders {
 public:
  explicit LinuxFolders(const Environment& env = process_environment()) : env_(env) {}
  tamri::expected<std::filesystem::path, std::string> roaming_data() const override;
  tamri::expected<std::filesystem::path, std::string> local_data() const override;
  tamri::expected<std::filesystem::path, std::string> downloads() const override;
  DownloadsLookup look_up_downloads() const override;
  // The program's cache folder (already joined with the identifier): what can be made
  // again, which the user may remove at any time.
  tamri::expected<std::filesystem::path, std::string> cache() const;

 private:
  const Environment& env_;
};

// Folders given up front; an absent one fails to resolve. Tests and simulated builds
// use it to point the program at folders of their own.
class FixedFolders final : public Folders {
 public:
  FixedFolders(std::optional<std::filesystem::path> roaming, std::optional<std::filesystem::path> local,
               std::optional<std::filesystem::path> downloads)
      : roaming_(std::move(roaming)), local_(std::move(local)), downloads_(std::move(downloads)) {}
  tamri::expected<std::filesystem::path, std::string> roaming_data() const override;
  tamri::expected<std::filesystem::path, std::string> local_data() const override;
  tamri::expected<std::filesystem::path, std::string> downloads() const override;

 private:
  std::optional<std::filesystem::path> roaming_;
  std::optional<std::filesystem::path> local_;
  std::optional<std::filesystem::path> downloads_;
};

// Whether the program may make a new file in the user's folder `folder` (the Downloads
// folder, for crash reports): reached as open_user_folder reaches it, and then asked of
// the system as this user (its mode, access list, a read-only or immutable folder). The
// system's error when it may not ("Permission denied", "Operation not permitted").
tamri::expected<void, std::error_code> may_make_files_in(const std::filesystem::path& folder);

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with $HOME
// expanded; nothing when the file does not set it or sets it to something unusable.
std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view text,
                                                              const std::filesystem::path& home);

// The folder of the program's own read-only resources (such as the bundled dongle
// firmware) for the program file `executable`: installed as <prefix>/bin/tamri-app,
// they lie in <prefix>/share/tamri-app; anywhere else (a build folder), beside it.
std::filesystem::path resource_folder(const std::filesystem::path& executable);

}  // namespace tamri::platform
