// Reading the end of the log file. Only the last bytes are read from disk, however long
// the file has grown.
#include "crash/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/fatal.h"
#include "logging/setup.h"
#include "platform/private_files.h"

namespace tamri::crash {
namespace fs = std::filesystem;

namespace {

// Reads the whole file when it holds at most `limit` bytes, else only its last `limit`
// bytes; `longer` tells which. Only a regular file is read, and never more than it held
// when measured: a FIFO or a device that took a log file's name (or a log that keeps
// growing) must not hang a crash report or fill its memory.
std::optional<std::string> read_end(const fs::path& path, std::size_t limit, bool& longer, std::size_t own_part) {
  // The program's own regular file only (no link at its name but the user's own, no FIFO).
  int fd = platform::open_own_file_at(AT_FDCWD, path.c_str(), O_RDONLY, nullptr, own_part);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  longer = size > limit;
  if (longer && ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(longer ? limit : size, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // the file shrank meanwhile
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

}  // namespace


std::vector<std::string_view> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

namespace {

// The tail of `file`, whose folders from the offset `own_part` on are the program's own.
std::string read_tail(const std::optional<fs::path>& file, std::size_t own_part) {
  if (!file) return {};
  bool longer = false;
  auto bytes = read_end(*file, kLogTailBytes, longer, own_part);
  if (!bytes) return {};
  std::string_view tail = *bytes;
  if (longer) {
    if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  }
  return utf8_lossy(tail);
}

}  // namespace

std::string read_log_tail(const std::optional<fs::path>& file) {
  return read_tail(file, file ? platform::own_part_offset(*file, file->parent_path()) : platform::kNoOwnPart);
}

std::string read_log_tail() { return read_tail(logging::open_log_file(), logging::open_log_own_part()); }

}  // namespace tamri::crash
