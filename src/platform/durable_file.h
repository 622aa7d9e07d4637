// Files that a save replaces whole and that must survive a crash and a hand edit: read
// whole, written and flushed, moved into place with their folder flushed, and an
// existing file that does not read as its store expects kept beside it before it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"

namespace tamri::platform {

enum class ReadOutcome : std::uint8_t {
  Absent,   // no such file (or no such folder)
  Read,
  Failed,   // it could not be opened or read (a folder, no access, an I/O error)
  Refused,  // it is there but no store file: not a regular file, or larger than the bound
};

// Opens a file for reading only when it is a regular file (links followed): a FIFO, a
// socket or a device that took a file's name must neither block the opener nor feed it
// without end. The descriptor, or the error (refused_file_error for such a file).
expected<int, std::error_code> open_regular_file(const std::filesystem::path& path);

// The error of a file that is not a regular one ("not a regular file").
std::error_code refused_file_error();
// The error of a file longer than its reader's bound ("larger than its kind of file may be").
std::error_code oversized_file_error();

// The whole file into `bytes`, when it is a regular file of at most `max_bytes` bytes;
// never more than that is read, however the file grows meanwhile.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& bytes,
                            std::error_code& error);

// Writes the bytes to a new or truncated file for its owner alone (private_files.h) and
// flushes them to the disk.
expected<void, std::error_code> write_synced(const std::filesystem::path& path, std::string_view bytes);

// Flushes the folder, so that a rename or a new name in it survives a crash.
void sync_folder(const std::filesystem::path& folder);

// Moves `temp` over `path` and flushes their folder.
expected<void, std::error_code> rename_synced(const std::filesystem::path& temp, const std::filesystem::path& path);

// Before a save replaces `path`: when the file is there and `readable` refuses its
// bytes, calls `on_kept(false)` (for the caller's warning) and copies the bytes, flushed,
// to `bad`, replacing an earlier copy. A file that is no store file at all (not a
// regular file, or more than `max_bytes` long) is moved to `bad` as it is, unread, after
// `on_kept(true)`. Fails when the file cannot be read or kept: the save must then
// replace nothing.
expected<void, std::error_code> keep_unreadable_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     const std::filesystem::path& bad,
                                                     const std::function<bool(const std::string&)>& readable,
                                                     const std::function<void(bool moved)>& on_kept);

}  // namespace tamri::platform
