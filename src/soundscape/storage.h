// Where soundscape files live and how they are named, written, recognised and measured.
// Downloaded files carry the first 16 hex digits of their digest in their names, so a
// changed file never passes for the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "soundscape/catalog.h"

namespace tamri::soundscape {

class Soundscapes;

// The name of the soundscapes' folder in the local data folder.
inline constexpr std::string_view kSoundscapesFolder = "soundscapes";

// <local data>/soundscapes, or the folder resolver's error text. Not created here.
expected<std::filesystem::path, std::string> soundscapes_dir(const Soundscapes& state);
// <roaming data>/soundscapes: where earlier versions kept downloads.
expected<std::filesystem::path, std::string> legacy_downloads_dir(const Soundscapes& state);

// <folder>/<id>-<first 16 digest digits>.m4a
std::filesystem::path track_audio_path(const std::filesystem::path& folder, std::string_view id, const Asset& audio);
// <folder>/artwork/<id>-<first 16 digest digits>.jpg
std::filesystem::path track_artwork_path(const std::filesystem::path& folder, std::string_view id,
                                         const Asset& artwork);

// The text after the last "." of the file name, unless that "." is its first
// character; none for "." and "..".
std::optional<std::string> file_extension(const std::filesystem::path& path);
// The path with its extension replaced by `extension` (appended when it has none).
std::filesystem::path replace_extension(const std::filesystem::path& path, std::string_view extension);

// The file is there, as the program reads its own files (a link on its path followed
// only as the folder rule admits), with exactly the asset's size. Reads its metadata only:
// never opens or hashes it.
bool asset_present(const std::filesystem::path& path, const Asset& asset);

// Opens (making it) the program's own soundscape folder `folder`, the folders from `root`
// down being the program's own: what is refused at a name below `root` (a link another
// user left while an earlier version left the folders open) is moved aside and logged,
// else nothing would ever be written there again.
expected<platform::OpenedFolder, std::error_code> open_soundscape_folder(const std::filesystem::path& folder,
                                                                        const std::filesystem::path& root);

// Writes through "<name>.tmp" (extension replaced; whatever is at that name is removed
// first, never written through), flushed to the disk, then renamed over the target.
// Parent folders are created; they and the file are for their owner alone. The folders
// from `root` (the parent folder when empty) down to the parent are the program's own
// (open_soundscape_folder). What stands at the target's name and is no file of the user's
// (another user's link, file or folder, a FIFO) is moved aside to "<name>.bad" first and
// logged (platform::make_way_for_save); when it cannot be, the error names what is in the
// way and nothing is written. Where the target's name is the user's own link that the
// folder rule follows, the file it leads to is written the same way, beside it, and the
// link stays. A write or rename that fails leaves the temporary file as it is. The error
// is a display text.
expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              const std::filesystem::path& root = {});
// The same for the file `name` of a folder already open.
expected<void, std::string> write_file_atomic(const platform::OpenedFolder& folder, std::string_view name,
                                              std::string_view bytes);

// Whether `name` is as track_audio_path names a download: a track id, "-", 16
// lower-case hexadecimal digits (as the catalogue's digests are written) and ".m4a".
bool downloaded_audio_name(std::string_view name);

// Deletes the track's other audio files (<id>-*.m4a) in `folder`, but not `current`. In
// a folder the user's link leads to, only the user's own regular files named as
// downloads are the track's files.
void remove_stale_versions(const std::filesystem::path& folder, std::string_view id,
                           const std::filesystem::path& current);

// A downloaded audio file: in the program's own soundscapes folder an entry directly in
// it, other than a folder, whose extension is exactly "m4a"; its size is the entry's own
// (a link's is that of the link), as the listing describes it. In a folder the user's own
// link at the folder's name leads to (a share, their music folder), where others' files
// and the user's own songs lie too, only what the program may have downloaded there: the
// user's own regular files named as downloads (downloaded_audio_name).
struct DownloadedAudio {
  std::string name;
  std::uint64_t bytes = 0;
};
// The downloaded audio files in the open folder, or the error of its listing.
expected<std::vector<DownloadedAudio>, std::error_code> downloaded_audio(const platform::OpenedFolder& folder);

// Bytes taken by downloaded audio; 0 when the folder cannot be resolved or listed.
std::uint64_t measure_soundscape_storage(const Soundscapes& state);

}  // namespace tamri::soundscape
