// The signal-safe crash report writer.
#include "crash/signal_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/log_tail.h"
#include "crash/report.h"
#include "logging/fatal.h"
#include "platform/private_files.h"

namespace tamri::crash {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::crash";
// The context lines before the page has sent any: a dash (U+2014) for every value.
constexpr std::string_view kNoContext =
    "Screen: \xE2\x80\x94\nRecent screens: \xE2\x80\x94\nLanguage: \xE2\x80\x94\nHeadset: \xE2\x80\x94\n"
    "Firmware: \xE2\x80\x94\n";
constexpr std::size_t kPathMax = 4096;

// Prepared at start.
char g_folder[kPathMax];
bool g_has_folder = false;
char g_fallback[kPathMax];
bool g_has_fallback = false;
char g_head[2048];  // "App version: ...\nOS: ...\n"
std::size_t g_head_size = 0;

// The context lines, prepared on each change: two slots, the newer one published.
struct ContextSlot {
  char text[4096];
  std::size_t size = 0;
};
ContextSlot g_context[2];
std::atomic<int> g_context_current{-1};

// The log tail is read into here; only one report is written at a time (the rate
// limit lets one crash in two seconds through).
char g_tail[kLogTailBytes];

std::size_t copy_into(char* out, std::size_t room, std::string_view text) {
  std::size_t n = text.size() < room ? text.size() : room;
  std::memcpy(out, text.data(), n);
  return n;
}

// Buffered writes to one descriptor.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void put(std::string_view text) {
    while (!text.empty()) {
      if (size_ == sizeof buffer_) flush();
      std::size_t n = copy_into(buffer_ + size_, sizeof buffer_ - size_, text);
      size_ += n;
      text.remove_prefix(n);
    }
  }
  void put_number(std::uint64_t value, int width = 0, char pad = '0') {
    char digits[20];
    const std::size_t n = logging::decimal_text(value, digits);
    for (std::size_t i = n; i < static_cast<std::size_t>(width); ++i) put(std::string_view(&pad, 1));
    put(std::string_view(digits, n));
  }
  void put_lossy(std::string_view bytes) {
    while (!bytes.empty()) {
      if (sizeof buffer_ - size_ < 8) flush();
      // One sequence (or one replacement) at a time fits the room left.
      std::size_t take = bytes.size() < 4 ? bytes.size() : 4;
      std::size_t used = 0;
      std::size_t written = decode_one(bytes.substr(0, take), buffer_ + size_, used);
      size_ += written;
      bytes.remove_prefix(used);
    }
  }
  bool flush() {
    std::size_t done = 0;
    while (done < size_) {
      ssize_t n = ::write(fd_, buffer_ + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    size_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }

  // Decodes the first sequence of `bytes`: copies it when valid, else writes U+FFFD for
  // its longest invalid prefix. `used` gets the bytes consumed.
  static std::size_t decode_one(std::string_view bytes, char* out, std::size_t& used) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = b(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out[0] = static_cast<char>(lead);
      used = 1;
      return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = 1;
    if (length) {
      for (; valid < length && valid < bytes.size(); ++valid) {
        unsigned char c = b(valid);
        unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
        if (c < lo || c > hi) break;
      }
      if (valid == length) {
        std::memcpy(out, bytes.data(), length);
        used = length;
        return length;
      }
    }
    out[0] = '\xEF';
    out[1] = '\xBF';
    out[2] = '\xBD';
    used = valid;
    return 3;
  }

 private:
  int fd_;
  char buffer_[4096];
  std::size_t size_ = 0;
  bool failed_ = false;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (Segmentation fault)";
    case SIGABRT: return "SIGABRT (Aborted)";
    case SIGBUS: return "SIGBUS (Bus error)";
    case SIGFPE: return "SIGFPE (Floating point exception)";
    case SIGILL: return "SIGILL (Illegal instruction)";
    case SIGTRAP: return "SIGTRAP (Trace/breakpoint trap)";
    case SIGSYS: return "SIGSYS (Bad system call)";
  }
  return "signal (unknown)";
}

void put_date(Out& out, const CivilTime& c, char date_sep, char middle, char time_sep) {
  out.put_number(static_cast<std::uint64_t>(c.year), 4);
  out.put(std::string_view(&date_sep, 1));
  out.put_number(c.month, 2);
  out.put(std::string_view(&date_sep, 1));
  out.put_number(c.day, 2);
  out.put(std::string_view(&middle, 1));
  out.put_number(c.hour, 2);
  out.put(std::string_view(&time_sep, 1));
  out.put_number(c.minute, 2);
  out.put(std::string_view(&time_sep, 1));
  out.put_number(c.second, 2);
}

// The calling thread's name as a report shows it.
void put_thread_name(Out& out) {
  if (::syscall(SYS_gettid) == ::getpid()) return out.put("main");
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0') return out.put("unnamed");
  // A thread never named carries the process's own name.
  std::string_view process(program_invocation_short_name);
  if (process.substr(0, 15) == name) return out.put("unnamed");
  out.put(name);
}

bool join_path(char* out, std::size_t room, const char* folder, const char* name) {
  std::size_t a = std::strlen(folder), b = std::strlen(name);
  if (a + 1 + b + 1 > room) return false;
  std::memcpy(out, folder, a);
  out[a] = '/';
  std::memcpy(out + a + 1, name, b + 1);
  return true;
}

// The last 400 lines of the log file's last 48 KiB.
void put_log_tail(Out& out, const char* log_path) {
  int fd = log_path ? platform::open_own_file_at(AT_FDCWD, log_path, O_RDONLY, nullptr, logging::open_log_own_part())
                    : -1;
  std::size_t filled = 0;
  bool longer = false;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      longer = size > sizeof g_tail;
      if (!longer || ::lseek(fd, static_cast<off_t>(size - sizeof g_tail), SEEK_SET) >= 0) {
        const std::size_t want = longer ? sizeof g_tail : size;
        while (filled < want) {
          ssize_t n = ::read(fd, g_tail + filled, want - filled);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          filled += static_cast<std::size_t>(n);
        }
      }
    }
    ::close(fd);
  }
  std::string_view text(g_tail, filled);
  if (longer) {
    auto lf = text.find('\n');
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  // From the start of the last 400 lines; a final line feed opens no further line.
  std::size_t i = text.size();
  if (i && text[i - 1] == '\n') --i;
  std::size_t lines = 0;
  while (i) {
    if (text[i - 1] == '\n' && ++lines == kReportLogLines) break;
    --i;
  }
  text.remove_prefix(i);
  if (text.empty()) out.put("\n");  // no lines: only the line feed that closes the report
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.put_lossy(line);
    out.put("\n");
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
}

// "crash report written" and its like, as the log's other records of an abnormal end.
void log_line(std::string_view message, std::string_view name, const char* value) {
  logging::write_fatal_record(kLogTarget, message, {{name, value, false}});
}

}  // namespace

void prepare_signal_report(const std::optional<std::filesystem::path>& folder,
                           const std::optional<std::filesystem::path>& fallback, std::string_view version_and_os) {
  g_has_folder = folder && folder->native().size() < kPathMax;
  if (g_has_folder) std::memcpy(g_folder, folder->c_str(), folder->native().size() + 1);
  g_has_fallback = g_has_folder && fallback && fallback->native().size() < kPathMax;
  if (g_has_fallback) std::memcpy(g_fallback, fallback->c_str(), fallback->native().size() + 1);
  g_head_size = copy_into(g_head, sizeof g_head, version_and_os);
}

void prepare_signal_report_context(const UiContext& context) {
  const std::string text = context_lines(context);
  // Writers are serialised by the context's own lock; the handler reads the slot that
  // was published last.
  const int next = g_context_current.load() == 0 ? 1 : 0;
  g_context[next].size = copy_into(g_context[next].text, sizeof g_context[next].text, text);
  g_context_current.store(next);
}

std::size_t signal_report_name(std::int64_t time, int n, char* out, std::size_t room) noexcept {
  // "tamri_app_crash_2026-12-12_15-40-05.txt", from the second name on "...-05-2.txt"
  char name[64];
  char* p = name;
  auto add = [&](const char* s) {
    while (*s) *p++ = *s++;
  };
  auto two = [&](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  CivilTime c = civil_time(time);
  add("tamri_app_crash_");
  auto y = static_cast<unsigned>(c.year);
  two(y / 100), two(y % 100), add("-"), two(c.month), add("-"), two(c.day), add("_");
  two(c.hour), add("-"), two(c.minute), add("-"), two(c.second);
  if (n >= 2) {
    char digits[20];
    const std::size_t d = logging::decimal_text(static_cast<std::uint64_t>(n), digits);
    *p++ = '-';
    for (std::size_t i = 0; i < d; ++i) *p++ = digits[i];
  }
  add(".txt");
  const auto size = static_cast<std::size_t>(p - name);
  if (size + 1 > room) return 0;
  std::memcpy(out, name, size);
  out[size] = '\0';
  return size;
}

namespace {

// The report's text into the new file `fd`; false when a write failed (errno set).
bool put_report(int fd, int sig, const CivilTime& c, const char* log_path) noexcept {
  Out out(fd);
  out.put("Tamri App crash report\nTime (UTC): ");
  put_date(out, c, '-', ' ', ':');
  out.put("\n");
  out.put(std::string_view(g_head, g_head_size));
  out.put("Thread: ");
  put_thread_name(out);
  out.put("\n\n--- APP STATE ---\n");
  if (int slot = g_context_current.load(); slot >= 0) {
    out.put(std::string_view(g_context[slot].text, g_context[slot].size));
  } else {
    out.put(kNoContext);
  }
  out.put("\n--- PANIC ---\npanicked at an unknown location:\nfatal signal ");
  out.put(signal_name(sig));
  out.put("\n\n");
  void* frames[128];
  int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
  for (int i = 0; i < count; ++i) {
    out.put_number(static_cast<std::uint64_t>(i), 4, ' ');
    out.put(": ");
    out.flush();
    ::backtrace_symbols_fd(&frames[i], 1, fd);  // writes the frame and its line feed
  }
  out.put("\n--- LAST 400 LOG LINES ---\n");
  put_log_tail(out, log_path);
  return out.flush() && !out.failed();
}

// Writes the whole report into `folder`, as a new file under the first free name: never
// over what is at a name already (a file, a link, a FIFO), since the folder may be shared
// with other users, and never waiting on anything at all. True with the file's path in
// `path`; false with errno set, and nothing left behind (a report cut short is removed).
bool write_report_in(const char* folder, int sig, std::int64_t time, const char* log_path, char* path,
                     std::size_t room) noexcept {
  // Reached as every other road to the program's files reaches its folder: each link on
  // the way judged by the folder rule.
  const int dir = platform::open_user_folder_at(folder);
  if (dir < 0) return false;
  char name[64];
  int fd = -1;
  for (int n = 1; n <= kMaxReportNames; ++n) {
    if (signal_report_name(time, n, name, sizeof name) == 0) break;
    fd = platform::create_own_file_at(dir, name, O_WRONLY);  // the user's alone
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int open_errno = errno;
    ::close(dir);
    errno = open_errno;
    return false;
  }
  bool ok = put_report(fd, sig, civil_time(time), log_path);
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) ::unlinkat(dir, name, 0);
  ::close(dir);
  if (ok) (void)join_path(path, room, folder, name);  // the folder is shorter than kPathMax: it fits
  errno = error;
  return ok;
}

}  // namespace

bool write_signal_report(int sig, std::int64_t time) noexcept {
  if (!g_has_folder) return false;
  // The file the log is written to (not another "*.log" name that sorts after it).
  const char* log_path = logging::open_log_path();
  char path[kPathMax + 64];
  bool ok = write_report_in(g_folder, sig, time, log_path, path, sizeof path);
  if (!ok && g_has_fallback) {
    // The Downloads folder took no report (made unwritable, full, gone since the start):
    // the report is not lost, it goes where the log is, and the log says why.
    const char* why = strerrordesc_np(errno);
    char refused[kPathMax + 128];
    std::size_t n = copy_into(refused, sizeof refused - 1, "Downloads folder ");
    n += copy_into(refused + n, sizeof refused - 1 - n, g_folder);
    n += copy_into(refused + n, sizeof refused - 1 - n, ": ");
    n += copy_into(refused + n, sizeof refused - 1 - n, why ? why : "unknown error");
    logging::write_fatal_record(kLogTarget, "crash reports go to another folder",
                                {{"refused", std::string_view(refused, n), false}, {"folder", g_fallback, false}});
    ok = write_report_in(g_fallback, sig, time, log_path, path, sizeof path);
  }
  if (ok)
    log_line("crash report written", "file", path);
  else
    log_line("crash report could not be written", "error", strerrordesc_np(errno));
  return ok;
}

}  // namespace tamri::crash
