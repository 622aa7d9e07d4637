// The end of the log file, for crash reports.
#pragma once

#include "core/utf8.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamri::crash {

inline constexpr std::size_t kLogTailBytes = 49'152;
inline constexpr std::size_t kReportLogLines = 400;

// The log file's last 49,152 bytes decoded as UTF-8 with invalid sequences replaced by
// U+FFFD; when the file is longer, the cut first line is dropped. Empty when there is no
// file or it cannot be read (only the program's own regular file is). Never fails,
// takes no lock, logs nothing.
std::string read_log_tail(const std::optional<std::filesystem::path>& file);
// The same of the file that the log writer has open: today's, the one the records
// before the crash went to, whatever other "*.log" name (a file dated in the future)
// sorts after it.
std::string read_log_tail();

using ::tamri::utf8_lossy;

// The text cut into lines at each line feed (a carriage return before it dropped, a
// final line feed opening no further line), of which the last `count`.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t count = kReportLogLines);

}  // namespace tamri::crash
