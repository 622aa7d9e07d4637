// Reading the end of the newest log file. Only the last bytes are read from disk,
// however long the file has grown.
#include "crash/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logging/setup.h"

namespace tamri::crash {
namespace fs = std::filesystem;

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Reads the whole file when it holds at most `limit` bytes, else only its last `limit`
// bytes; `longer` tells which. Only a regular file is read, and never more than it held
// when measured: a FIFO or a device that took a log file's name (or a log that keeps
// growing) must not hang a crash report or fill its memory.
std::optional<std::string> read_end(const fs::path& path, std::size_t limit, bool& longer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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

std::string decode_utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take as many bytes as still fit a valid sequence; a shortfall is one U+FFFD for
    // the bytes taken.
    std::size_t taken = 1;
    if (i + 1 < n && byte(i + 1) >= lo && byte(i + 1) <= hi) {
      taken = 2;
      while (taken < width && i + taken < n && is_continuation(byte(i + taken))) ++taken;
    }
    if (taken == width)
      out.append(in.substr(i, width));
    else
      out += kReplacement;
    i += taken;
  }
  return out;
}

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

std::string read_log_tail(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  std::optional<fs::path> newest;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".log") continue;
    if (!newest || newest->filename().native() < path.filename().native()) newest = path;
  }
  if (ec || !newest) return {};
  bool longer = false;
  auto bytes = read_end(*newest, kLogTailBytes, longer);
  if (!bytes) return {};
  std::string_view tail = *bytes;
  if (longer) {
    if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  }
  return decode_utf8_lossy(tail);
}

std::string read_log_tail() { return read_log_tail(logging::recorded_log_folder()); }

}  // namespace tamri::crash
