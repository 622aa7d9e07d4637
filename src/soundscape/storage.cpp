// Soundscape files on disk.
#include "soundscape/storage.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/utf8.h"
#include "platform/private_files.h"
#include "soundscape/soundscapes.h"

namespace tamri::soundscape {
namespace fs = std::filesystem;

namespace {

std::string path_error_text(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

expected<fs::path, std::string> soundscapes_dir(const Soundscapes& state) {
  auto local = state.folders().local_data();
  if (!local) return unexpected(local.error());
  return *local / "soundscapes";
}

expected<fs::path, std::string> legacy_downloads_dir(const Soundscapes& state) {
  auto roaming = state.folders().roaming_data();
  if (!roaming) return unexpected(roaming.error());
  return *roaming / "soundscapes";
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
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size == asset.bytes;
}

expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& root) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto folder = platform::open_private_folder(parent, root.empty() ? parent : root);
  if (!folder) return unexpected("cannot create " + parent.string() + ": " + folder.error().message());
  const std::string name = path.filename().string();
  const std::string tmp = replace_extension(path, "tmp").filename().string();
  // What is at the temporary name (a file left by a failed write, or a link) is removed,
  // never written through.
  auto fd = folder->recreate_file(tmp);
  if (!fd) return unexpected(path_error_text("cannot create", *folder / tmp, fd.error().value()));
  if (auto written = platform::write_all(fd->get(), bytes); !written)
    return unexpected("cannot write " + (*folder / tmp).string() + ": " + written.error().message());
  // Flushed before the rename: after a power cut the target is the old file or the
  // whole new one, never a file of the right size holding zeros.
  if (::fsync(fd->get()) != 0) return unexpected(path_error_text("cannot flush", *folder / tmp, errno));
  if (::close(fd->release()) != 0) return unexpected(path_error_text("cannot close", *folder / tmp, errno));
  if (auto moved = folder->rename(tmp, name); !moved)
    return unexpected("cannot rename " + (*folder / tmp).string() + " to " + path.string() + ": " +
                      moved.error().message());
  folder->sync();
  return {};
}

void remove_stale_versions(const fs::path& folder, std::string_view id, const fs::path& current) {
  auto opened = platform::open_private_folder(folder, platform::Make::No);
  if (!opened) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string prefix = std::string(id) + "-";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path == current) continue;
    const std::string name = utf8_lossy(path.filename().string());
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".m4a") != 0)
      continue;
    (void)opened->remove(path.filename().string());  // files only: a folder of that name stays
  }
}

bool is_downloaded_audio(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) && file_extension(entry.path()) == "m4a";
}

std::uint64_t measure_soundscape_storage(const Soundscapes& state) {
  auto folder = soundscapes_dir(state);
  if (!folder) return 0;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_downloaded_audio(*it)) continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

}  // namespace tamri::soundscape
