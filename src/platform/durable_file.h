// Files that a save replaces whole and that must survive a crash and a hand edit: read
// whole, written and flushed, moved into place with their folder flushed, and an
// existing file that does not read as its store expects kept beside it before it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"

namespace tamri::platform {

enum class ReadOutcome : std::uint8_t { Absent, Read, Failed };

// The whole file into `bytes`; Absent when there is no such file (or no such folder).
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& bytes, std::error_code& error);

// Writes the bytes to a new or truncated file and flushes them to the disk.
expected<void, std::error_code> write_synced(const std::filesystem::path& path, std::string_view bytes);

// Flushes the folder, so that a rename or a new name in it survives a crash.
void sync_folder(const std::filesystem::path& folder);

// Moves `temp` over `path` and flushes their folder.
expected<void, std::error_code> rename_synced(const std::filesystem::path& temp, const std::filesystem::path& path);

// Before a save replaces `path`: when the file is there and `readable` refuses its
// bytes, calls `on_kept` (for the caller's warning) and copies the bytes, flushed, to
// `bad`, replacing an earlier copy. Fails when the file cannot be read or the copy
// cannot be written: the save must then replace nothing.
expected<void, std::error_code> keep_unreadable_file(const std::filesystem::path& path,
                                                     const std::filesystem::path& bad,
                                                     const std::function<bool(const std::string&)>& readable,
                                                     const std::function<void()>& on_kept);

}  // namespace tamri::platform
