// Soundscape files on disk.
#include "soundscape/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/expected.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "logging/moved_aside.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "soundscape/catalog.h"
#include "soundscape/soundscapes.h"

namespace tamri::soundscape {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape";

std::string path_error_text(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

expected<fs::path, std::string> soundscapes_dir(const Soundscapes& state) {
  return TAMRI_TRY(state.folders().local_data()) / std::string(kSoundscapesFolder);
}

expected<fs::path, std::string> legacy_downloads_dir(const Soundscapes& state) {
  return TAMRI_TRY(state.folders().roaming_data()) / "soundscapes";
}

fs::path track_audio_path(const fs::path& folder, std::string_view id, const Asset& audio) {
  return folder / (std::string(id) + "-" + audio.sha256.substr(0, 16) + ".m4a");
}

fs::path track_artwork_path(const fs::path& folder, std::string_view id, const Asset& artwork) {
  return folder / "artwork" / (std::string(id) + "-" + artwork.sha256.substr(0, 16) + ".jpg");
}

std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

fs::path replace_extension(const fs::path& path, std::string_view extension) {
  std::string name = path.filename().string();
  if (file_extension(path)) name.erase(name.rfind('.'));
  name += ".";
  name += extension;
  return path.parent_path() / name;
}

bool asset_present(const fs::path& path, const Asset& asset) {
  // Metadata alone: the file is neither opened nor hashed. Its folder lies in the
  // program's own folder under its base.
  auto st = platform::own_file_status(path, path.parent_path().parent_path());
  return st && static_cast<std::uint64_t>(st->st_size) == asset.bytes;
}

expected<platform::OpenedFolder, std::error_code> open_soundscape_folder(const fs::path& folder, const fs::path& root) {
  return platform::open_private_folder_moving_aside(
      folder, root, platform::Make::Yes,
      [](const platform::MovedAside& moved) { logging::warn_moved_aside(kLogTarget, moved); });
}

expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& root) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto folder = open_soundscape_folder(parent, root.empty() ? parent : root);
  if (!folder) return unexpected("cannot create " + parent.string() + ": " + folder.error().message());
  return write_file_atomic(*folder, path.filename().string(), bytes);
}

expected<void, std::string> write_file_atomic(const platform::OpenedFolder& at, std::string_view at_name,
                                              std::string_view bytes) {
  // What stands at the name and is no file of the user's (another user's link, file or
  // folder, a FIFO) goes aside as at the program's other names, and the save is made; when
  // it cannot go, the answer names what is in the way, and nothing is written.
  auto cleared = platform::make_way_for_save(at, at_name, platform::aside_name(at_name),
                                             [](const platform::MovedAside& moved) {
                                               logging::warn_moved_aside(kLogTarget, moved);
                                             });
  if (!cleared) return unexpected("cannot write " + (at / at_name).string() + ": " + cleared.error().message());
  // Where the name is the user's own link that reads follow, the save goes where it leads
  // and the link stays.
  auto target = at.save_target(at_name);
  if (!target) return unexpected("cannot write " + (at / at_name).string() + ": " + target.error().message());
  const platform::OpenedFolder& folder = target->folder;
  const std::string& name = target->name;
  const std::string tmp = replace_extension(name, "tmp").filename().string();
  // What is at the temporary name (a file left by a failed write, or a link) is removed,
  // never written through.
  auto fd = folder.recreate_file(tmp);
  if (!fd) return unexpected(path_error_text("cannot create", folder / tmp, fd.error().value()));
  if (auto written = platform::write_all(fd->get(), bytes); !written)
    return unexpected("cannot write " + (folder / tmp).string() + ": " + written.error().message());
  // Flushed before the rename: after a power cut the target is the old file or the
  // whole new one, never a file of the right size holding zeros.
  if (::fsync(fd->get()) != 0) return unexpected(path_error_text("cannot flush", folder / tmp, errno));
  if (::close(fd->release()) != 0) return unexpected(path_error_text("cannot close", folder / tmp, errno));
  if (auto moved = folder.move_into_place(tmp, name); !moved)
    return unexpected("cannot rename " + (folder / tmp).string() + " to " + (folder / name).string() + ": " +
                      moved.error().message());
  folder.sync();
  return {};
}

bool downloaded_audio_name(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  constexpr std::string_view kSuffix = ".m4a";
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !valid_track_id(name.substr(0, dash))) return false;
  const std::string_view rest = name.substr(dash + 1);
  if (rest.size() != kDigits + kSuffix.size() || rest.substr(kDigits) != kSuffix) return false;
  // As the catalogue writes digests: in lower case.
  return std::all_of(rest.begin(), rest.begin() + kDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Whether the entry is downloaded audio in `folder` (DownloadedAudio).
bool is_downloaded_audio(const platform::OpenedFolder& folder, const platform::FolderEntry& entry) {
  if (folder.own()) return file_extension(entry.name) == "m4a" && !S_ISDIR(entry.st.st_mode);
  return downloaded_audio_name(entry.name) && folder.may_take(entry.st);
}

}  // namespace

void remove_stale_versions(const fs::path& folder, std::string_view id, const fs::path& current) {
  auto opened = platform::open_private_folder(folder, folder.parent_path(), platform::Make::No);
  if (!opened) return;
  auto entries = opened->entries();
  if (!entries) return;
  const std::string prefix = std::string(id) + "-";
  const std::string keep = current.parent_path() == folder ? current.filename().string() : std::string();
  for (const auto& entry : *entries) {
    if (entry.name == keep) continue;
    const std::string name = utf8_lossy(entry.name);
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".m4a") != 0)
      continue;
    if (!opened->own() && !is_downloaded_audio(*opened, entry)) continue;
    (void)opened->discard(entry.name);  // files only: a folder of that name stays
  }
}

expected<std::vector<DownloadedAudio>, std::error_code> downloaded_audio(const platform::OpenedFolder& folder) {
  const auto entries = TAMRI_TRY(folder.entries());
  std::vector<DownloadedAudio> audio;
  for (const auto& entry : entries) {
    // As the listing describes it: no file is opened and no link followed, so in the
    // program's own folder what the user cannot read, or a link the folder rule would not
    // follow, is still counted, and deleted by its name.
    if (!is_downloaded_audio(folder, entry)) continue;
    audio.push_back({entry.name, static_cast<std::uint64_t>(entry.st.st_size)});
  }
  return audio;
}

std::uint64_t measure_soundscape_storage(const Soundscapes& state) {
  auto folder = soundscapes_dir(state);
  if (!folder) return 0;
  auto opened = platform::open_private_folder(*folder, folder->parent_path(), platform::Make::No);
  if (!opened) return 0;
  auto audio = downloaded_audio(*opened);
  if (!audio) return 0;
  std::uint64_t total = 0;
  for (const auto& file : *audio) total += file.bytes;
  return total;
}

}  // namespace tamri::soundscape
