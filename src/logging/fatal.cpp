// The records of an abnormal end, written without the writer thread.
#include "logging/fatal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/debug_text.h"
#include "platform/private_files.h"

namespace tamri::logging {
namespace {

std::atomic<const DailyFile*> g_file{nullptr};

// Appends to a fixed buffer, cutting what does not fit.
struct Line {
  char* out;
  std::size_t room;
  std::size_t size = 0;

  void add(std::string_view text) {
    const std::size_t n = text.size() < room - size ? text.size() : room - size;
    std::memcpy(out + size, text.data(), n);
    size += n;
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  void add_number(std::uint64_t value, int width) {
    char digits[20];
    const std::size_t n = decimal_text(value, digits);
    for (std::size_t i = n; i < static_cast<std::size_t>(width); ++i) add('0');
    add(std::string_view(digits, n));
  }
  // The log escapes, as the writer makes them for the target, the message and the values
  // given for display. A value given as text (a thread's or a sender's name, an exception's
  // text) is quoted with the same escapes, `"` and `\` escaped too, not in debug notation:
  // its tables are not for a signal handler. So such a value can still neither end the
  // line nor drive a terminal; only the other unprintable characters stay as they are.
  void add_escaped(std::string_view text, bool quoted) {
    escape_log_text(text, quoted, [this](std::string_view piece) { add(piece); });
  }
  void add_quoted(std::string_view text) {
    add('"');
    add_escaped(text, true);
    add('"');
  }
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

CivilTime civil_time(std::int64_t seconds) noexcept {
  // Days to civil date, after Howard Hinnant's algorithm.
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) rest += 86400, --days;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

std::size_t signal_text(int sig, char* out, std::size_t room) noexcept {
  Line line{out, room};
  if (const char* abbrev = sigabbrev_np(sig)) {
    line.add("SIG"), line.add(abbrev);
  } else {
    line.add("signal "), line.add_number(static_cast<std::uint64_t>(sig < 0 ? 0 : sig), 1);
  }
  if (const char* description = sigdescr_np(sig)) line.add(" ("), line.add(description), line.add(")");
  return line.size;
}

void prepare_fatal_records(const DailyFile& file) { g_file.store(&file); }

const char* open_log_path() noexcept {
  const DailyFile* file = g_file.load();
  const std::filesystem::path* path = file ? file->published_path() : nullptr;
  return path ? path->c_str() : nullptr;
}

std::size_t open_log_own_part() noexcept {
  const DailyFile* file = g_file.load();
  return file ? file->own_part() : platform::kNoOwnPart;
}

std::size_t format_fatal_record(char* out, std::size_t room, std::int64_t seconds, long micros,
                                std::string_view target, std::string_view message,
                                std::initializer_list<FatalField> fields) noexcept {
  if (room == 0) return 0;
  // The line feed always fits: the text before it is cut instead.
  Line line{out, room - 1};
  const CivilTime c = civil_time(seconds);
  line.add_number(static_cast<std::uint64_t>(c.year < 0 ? 0 : c.year), 4), line.add('-');
  line.add_number(c.month, 2), line.add('-'), line.add_number(c.day, 2), line.add('T');
  line.add_number(c.hour, 2), line.add(':'), line.add_number(c.minute, 2), line.add(':');
  line.add_number(c.second, 2), line.add('.'), line.add_number(static_cast<std::uint64_t>(micros), 6);
  line.add("Z ERROR "), line.add_escaped(target, false), line.add(": "), line.add_escaped(message, false);
  bool first = message.empty();
  for (const auto& f : fields) {
    if (!first) line.add(' ');
    first = false;
    line.add(f.name), line.add('=');
    if (f.quoted)
      line.add_quoted(f.value);
    else
      line.add_escaped(f.value, false);
  }
  out[line.size] = '\n';
  return line.size + 1;
}

void write_fatal_record(std::string_view target, std::string_view message,
                        std::initializer_list<FatalField> fields) noexcept {
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char text[4096];
  const std::size_t size = format_fatal_record(text, sizeof text, now.tv_sec > 0 ? now.tv_sec : 0, now.tv_nsec / 1000,
                                               target, message, fields);
  if (const char* path = open_log_path()) {
    // Appended whole: a write of one line to a file opened for appending is not
    // interleaved with the writer thread's. Only to the program's own regular file: a
    // FIFO that took a log file's name must not hold the end of the process.
    const int fd = platform::open_own_file_at(AT_FDCWD, path, O_WRONLY | O_APPEND, nullptr, open_log_own_part());
    if (fd >= 0) {
      write_all(fd, text, size);
      ::close(fd);
    }
  }
  write_all(STDERR_FILENO, text, size);
  errno = saved_errno;
}

std::size_t decimal_text(std::uint64_t value, char (&digits)[20]) noexcept {
  char reversed[20];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (std::size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  return n;
}

}  // namespace tamri::logging
