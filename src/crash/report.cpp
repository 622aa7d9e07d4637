// Crash report layout and writing.
#include "crash/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "core/debug_text.h"
#include "crash/log_tail.h"
#include "logging/log.h"
#include "platform/private_files.h"

namespace tamri::crash {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::crash";
constexpr std::string_view kMissing = "\xE2\x80\x94";  // U+2014, for a value not known

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil civil(std::int64_t seconds) {
  using namespace std::chrono;
  sys_seconds t{std::chrono::seconds(seconds)};
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss<std::chrono::seconds> clock{t - day};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          static_cast<unsigned>(clock.hours().count()), static_cast<unsigned>(clock.minutes().count()),
          static_cast<unsigned>(clock.seconds().count())};
}

std::string or_missing(const std::string& s) { return s.empty() ? std::string(kMissing) : s; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Writes the report under the first free name for `time` in the folder: never over a
// file, a link or a FIFO that is at a name already (the Downloads folder may be shared
// with other users). The path written, or the error text.
tamri::expected<fs::path, std::string> write_new_report(const fs::path& folder, std::int64_t time,
                                                        std::string_view text) {
  auto opened = platform::open_user_folder(folder);
  if (!opened) return tamri::unexpected(opened.error().message());
  for (int n = 1;; ++n) {
    const std::string name = report_file_name(time, n);
    // The user's alone: the report names the headset and quotes the log.
    auto fd = opened->create_file(name);
    if (!fd) {
      if (fd.error() == std::errc::file_exists && n < kMaxReportNames) continue;
      return tamri::unexpected(fd.error().message());
    }
    // A report cut short is no report: its start is not left behind for another try.
    auto written = platform::write_all(fd->get(), text);
    const int closed = ::close(fd->release());
    const int close_errno = errno;
    if (!written || closed != 0) {
      (void)opened->remove(name);
      return tamri::unexpected(!written ? written.error().message() : std::generic_category().message(close_errno));
    }
    return *opened / name;
  }
}

}  // namespace

std::string panic_description(const PanicInfo& info) {
  std::string text = "panicked at ";
  if (info.location)
    text += fmt::format("{}:{}:{}", info.location->file, info.location->line, info.location->column);
  else
    text += "an unknown location";
  if (info.message) text += ":\n" + *info.message;
  return text;
}

std::string report_file_name(std::int64_t time, int n) {
  auto c = civil(time);
  const std::string stem = fmt::format("tamri_app_crash_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", c.year, c.month, c.day,
                                       c.hour, c.minute, c.second);
  return n < 2 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, n);
}

std::string context_lines(const UiContext& context) {
  const auto escaped = [](const std::string& text) { return log_escaped(text); };
  std::vector<std::string> recent;
  std::transform(context.recent.begin(), context.recent.end(), std::back_inserter(recent), escaped);
  std::string out;
  out += "Screen: " + or_missing(escaped(context.screen)) + "\n";
  out += "Recent screens: " + (recent.empty() ? std::string(kMissing) : join(recent, " > ")) + "\n";
  out += "Language: " + or_missing(escaped(context.locale)) + "\n";
  // An absent value is a dash; an empty one is written empty.
  const auto given = [&](const std::optional<std::string>& text) {
    return text ? escaped(*text) : std::string(kMissing);
  };
  out += "Headset: " + given(context.device) + "\n";
  out += "Firmware: " + given(context.firmware) + "\n";
  return out;
}

std::string report_text(const ReportInput& in) {
  auto c = civil(in.time);
  UiContext ctx = in.context.value_or(UiContext{});
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out.push_back('\n');
  };
  line("Tamri App crash report");
  line(fmt::format("Time (UTC): {:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                   c.second));
  line(fmt::format("App version: {} ({})", in.version, in.revision.substr(0, 12)));
  line("OS: " + in.os);
  line("Thread: " + in.thread);
  line("");
  line("--- APP STATE ---");
  out += context_lines(ctx);
  line("");
  line("--- PANIC ---");
  line(in.panic);
  line("");
  line(in.stack_trace);
  line("");
  line(fmt::format("--- LAST {} LOG LINES ---", kReportLogLines));
  std::string joined;
  bool first = true;
  for (auto l : last_lines(in.log_tail, kReportLogLines)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined += l;
  }
  line(joined);
  return out;
}

std::optional<fs::path> CrashReporter::write_crash_report(const PanicInfo& info) {
  if (!env_.enabled()) return std::nullopt;
  // Waiting is bounded: a thread that died while writing must not hold up the others
  // for ever, so past the limit the decision is taken without the lock.
  // (Polled rather than a timed lock: the sanitizers cannot follow glibc's timed locks.)
  std::unique_lock lock(writing_, std::try_to_lock);
  const auto deadline = std::chrono::steady_clock::now() + env_.other_report_wait;
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)lock.try_lock();
  }
  return write_locked(info);
}

std::optional<fs::path> CrashReporter::write_locked(const PanicInfo& info) {
  std::int64_t now_signed = env_.now_seconds();
  std::uint64_t now = now_signed > 0 ? static_cast<std::uint64_t>(now_signed) : 0;
  if (!claim(now)) return std::nullopt;
  if (!env_.folder) return std::nullopt;

  ReportInput input;
  input.time = static_cast<std::int64_t>(now);
  input.context = env_.ui_context();
  input.thread = env_.thread_name();
  input.panic = panic_description(info);
  input.stack_trace = env_.stack_trace();
  input.log_tail = env_.log_tail();
  input.version = env_.version;
  input.revision = env_.revision;
  input.os = env_.os_text();

  const std::string text = report_text(input);
  auto path = write_new_report(*env_.folder, input.time, text);
  if (!path && env_.fallback_folder) {
    // The Downloads folder took no report (made unwritable, full, gone since the start):
    // the report is not lost, it goes where the log is.
    TLOG_WARN("crash reports go to another folder",
              logging::display("refused", "Downloads folder " + env_.folder->string() + ": " + path.error()),
              logging::display("folder", env_.fallback_folder->string()));
    path = write_new_report(*env_.fallback_folder, input.time, text);
  }
  if (!path) {
    TLOG_ERROR("crash report could not be written", logging::display("error", path.error()));
    return std::nullopt;
  }
  TLOG_ERROR("crash report written", logging::display("file", path->string()));
  return *path;
}

}  // namespace tamri::crash
