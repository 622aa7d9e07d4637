// The end of the newest log file, for crash reports.
#pragma once

#include "core/expected.h"
#include "core/utf8.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamri::crash {

inline constexpr std::size_t kLogTailBytes = 49'152;
inline constexpr std::size_t kReportLogLines = 400;

// Of the files with the extension "log" in the folder, the one whose name sorts last
// (the newest day's), its last 49,152 bytes decoded as UTF-8 with invalid sequences
// replaced by U+FFFD; when the file is longer, the cut first line is dropped. Empty
// when there is no folder, it cannot be listed, there is no such file, or it cannot be
// read; an entry that the listing cannot give is passed over. Never fails, takes no
// lock, logs nothing.
std::string read_log_tail(const std::optional<std::filesystem::path>& folder);
// The same over the log folder that the log set-up recorded.
std::string read_log_tail();

// A folder's listing, one entry per call: the entry's path, none at the end, or the
// error with which the listing broke off.
using FolderListing = std::function<std::optional<expected<std::filesystem::path, std::error_code>>()>;
// Of the entries listed, the one with the extension "log" whose name sorts last; an
// entry that the listing cannot give is passed over.
std::optional<std::filesystem::path> newest_log_file(const FolderListing& next);

using ::tamri::utf8_lossy;

// The text cut into lines at each line feed (a carriage return before it dropped, a
// final line feed opening no further line), of which the last `count`.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t count = kReportLogLines);

}  // namespace tamri::crash
