// Crash reports: the report text, its file name, and the writer with its two-second
// rate limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "crash/ui_context.h"

namespace tamri::crash {

struct SourceLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

// A fatal failure: where it was raised (unknown for uncaught exceptions and fatal
// signals) and its message, if any.
struct PanicInfo {
  std::optional<SourceLocation> location;
  std::optional<std::string> message;
};

// "panicked at file:line:column", then ":", a line feed and the message when there is
// one.
std::string panic_description(const PanicInfo& info);

struct ReportInput {
  std::int64_t time = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string version;
  std::string revision;  // the build's 40-digit source revision
  std::string os;
  std::string thread;
  std::optional<UiContext> context;
  std::string panic;        // panic_description()
  std::string stack_trace;  // several lines, no final line feed
  std::string log_tail;     // read_log_tail()
};

std::string report_text(const ReportInput& input);
// The report's lines of the page's context, "Screen: " to "Firmware: ", each with its line
// feed. What the page sent is outside text (the headset's Bluetooth name among it): written
// as given but for the log escapes, so that it neither forges lines of the report nor
// drives the terminal that shows it.
std::string context_lines(const UiContext& context);
// "tamri_app_crash_2026-12-12_15-40-05.txt"; the `n`th name for that second, from 2 on,
// "tamri_app_crash_2026-12-12_15-40-05-2.txt": a report never replaces what is at its
// name, it takes the next free one.
std::string report_file_name(std::int64_t time, int n = 1);
// How many names a report tries before it is given up ("crash report could not be
// written").
inline constexpr int kMaxReportNames = 100;

// What a crash reporter needs from the running program; tests give their own.
struct CrashEnvironment {
  std::string version;
  std::string revision;
  std::optional<std::filesystem::path> folder;  // where reports go
  // Where a report goes when `folder` takes none at the time of the crash (the log
  // folder, behind the Downloads folder), so that no report is lost for want of a folder.
  std::optional<std::filesystem::path> fallback_folder;
  std::function<bool()> enabled;                // the crash-logging switch
  std::function<std::int64_t()> now_seconds;
  std::function<std::string()> os_text;
  std::function<std::string()> thread_name;
  std::function<std::string()> stack_trace;
  std::function<std::optional<UiContext>()> ui_context;
  std::function<std::string()> log_tail;
  // How long a panic waits for a report that another thread is writing. A panic ends
  // the process once its hook returns, so one that found nothing to write must not
  // return while another thread's report is still half written.
  std::chrono::milliseconds other_report_wait{5000};
};

class CrashReporter {
 public:
  explicit CrashReporter(CrashEnvironment env) : env_(std::move(env)) {}

  // Writes a report for the panic unless the switch is off, the previous panic was
  // less than two seconds ago, or there is no folder; into the fallback folder when the
  // folder takes none (with the warning "crash reports go to another folder"). Logs
  // "crash report written" or "crash report could not be written". Returns the file
  // written. Safe to call from several threads at once: each waits (up to
  // other_report_wait) for a report being written by another before it decides.
  std::optional<std::filesystem::path> write_crash_report(const PanicInfo& info);

  // The two-second limit: records `now` (seconds) as the last crash and tells whether a
  // report may be written for it. Lock-free, safe in a signal handler.
  bool claim(std::uint64_t now) noexcept {
    std::uint64_t previous = last_panic_.exchange(now);
    return (now > previous ? now - previous : 0) >= 2;
  }
  const CrashEnvironment& environment() const { return env_; }

 private:
  std::optional<std::filesystem::path> write_locked(const PanicInfo& info);

  CrashEnvironment env_;
  std::atomic<std::uint64_t> last_panic_{0};
  std::mutex writing_;
};

}  // namespace tamri::crash
