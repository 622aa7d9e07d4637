// The process's fatal-failure hooks. A raised panic and an uncaught exception write
// their report with the ordinary tools; a fatal signal writes its report with signal-
// safe calls only (see signal_report.h), so a crash inside the allocator or during a
// fork still leaves it. A second failure inside a hook goes straight on to the default
// action.
#include "crash/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "logging/fatal_trace.h"
#include "crash/log_tail.h"
#include "crash/os_version.h"
#include "crash/signal_report.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/folders.h"
#include "runtime/signal_stack.h"
#include "settings/settings.h"

namespace tamri::crash {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::crash";

// SIGTRAP: GLib's fatal errors and criticals end the process by a breakpoint trap.
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

CrashReporter* g_reporter = nullptr;
std::chrono::milliseconds g_log_flush_limit{500};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[std::size(kSignals)];
thread_local bool t_in_panic = false;

std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

// Runs the report step once per thread: a failure inside the hook itself (or the
// abort that follows a panic) must not start another report. The end is logged first,
// report or not.
void report(const PanicInfo& info, std::string_view end, std::string_view name, std::string_view value) {
  if (t_in_panic) return;
  t_in_panic = true;
  logging::log_fatal_end(end, name, value);
  if (g_reporter) {
    g_reporter->write_crash_report(info);
    // The process ends right after: give the log writer a moment to put the crash
    // record on disk.
    logging::flush_installed_log(g_log_flush_limit);
  }
}

void on_terminate() {
  PanicInfo info;
  std::string exception;
  if (auto current = std::current_exception()) {
    std::string type = "unknown type";
    if (const std::type_info* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    exception = type;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info.message = "uncaught exception of type " + type + ": " + e.what();
      exception += std::string(": ") + e.what();
    } catch (...) {
      info.message = "uncaught exception of type " + type;
    }
    report(info, "an uncaught exception", "exception", exception);
  } else {
    info.message = "std::terminate called";
    report(info, "std::terminate", "exception", "none");
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Everything here is async-signal-safe: the crash may have come from inside the
// allocator, or while another thread forks and holds its locks.
void on_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (!t_in_panic) {
    t_in_panic = true;
    logging::log_fatal_signal(sig, info);
    if (g_reporter && settings::crash_logging_enabled()) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const std::uint64_t seconds = now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0;
      if (g_reporter->claim(seconds)) write_signal_report(sig, static_cast<std::int64_t>(seconds));
    }
  }
  // Hand the signal on: put back what was there before and raise it again; it is
  // delivered as soon as this handler returns (a fault simply recurs).
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
  raise(sig);
  errno = saved_errno;
}

void install_signal_hooks() {
  // A stack overflow leaves no room for the handler on the thread's own stack: the
  // handler runs on the thread's alternate one (the program's other threads make theirs
  // as they start).
  runtime::ensure_signal_stack();

  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &g_previous_actions[i]);
}

std::int64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() > 0 ? secs.count() : 0;
}

}  // namespace

std::string current_thread_name() {
  if (::gettid() == ::getpid()) return "main";
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  // A thread never named carries the process's own name.
  std::string_view process(program_invocation_short_name);
  if (process.substr(0, 15) == name) return "unnamed";
  return name;
}

std::string capture_stack_trace() {
  void* frames[128];
  int count = backtrace(frames, static_cast<int>(std::size(frames)));
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string frame = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1a) [0x...]": show the function's readable name.
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      auto name = frame.substr(open + 1, plus - open - 1);
      frame = frame.substr(0, open + 1) + demangle(name.c_str()) + frame.substr(plus);
    }
    if (i) out.push_back('\n');
    out += fmt::format("{:4}: {}", i, frame);
  }
  std::free(symbols);
  return out;
}

CrashFolders choose_crash_folders(const platform::Folders& folders) {
  CrashFolders chosen;
  std::optional<std::filesystem::path> logs;
  if (auto local = folders.local_data()) logs = logging::log_folder_in(*local);
  platform::DownloadsLookup downloads = folders.look_up_downloads();
  chosen.refused = std::move(downloads.refused);
  if (!downloads.folder) {
    chosen.folder = logs;
    return chosen;
  }
  // A Downloads folder the user cannot write (made by root, made immutable) would lose
  // every report: the log folder takes them, and the start says so.
  if (auto may = platform::may_make_files_in(*downloads.folder); !may) {
    chosen.refused.push_back("Downloads folder " + downloads.folder->string() + ": " + may.error().message());
    chosen.folder = logs;
    return chosen;
  }
  chosen.folder = *downloads.folder;
  chosen.fallback = logs;
  return chosen;
}

void init_crash_reporting(const platform::Folders& folders, CrashConfig config) {
  settings::settings_store().init(folders);

  CrashFolders chosen = choose_crash_folders(folders);
  // Where the user's own choice of folder was refused, the user learns where the reports
  // go instead.
  if (!chosen.refused.empty()) {
    std::string refused;
    for (const auto& why : chosen.refused) refused += (refused.empty() ? "" : "; ") + why;
    TLOG_WARN("crash reports go to another folder", logging::display("refused", refused),
              logging::display("folder", chosen.folder ? chosen.folder->string() : std::string("none")));
  }
  // backtrace() loads its unwinder on first use; do that now, not inside a crash.
  void* warm[1];
  backtrace(warm, 1);

  CrashEnvironment env;
  env.version = std::move(config.version);
  env.revision = std::move(config.revision);
  if (constexpr std::string_view prefix = "TAMRI-COMMIT:"; env.revision.rfind(prefix, 0) == 0)
    env.revision.erase(0, prefix.size());
  g_log_flush_limit = config.log_flush_limit;
  logging::set_fatal_flush_limit(config.log_flush_limit);
  env.folder = std::move(chosen.folder);
  env.fallback_folder = std::move(chosen.fallback);
  env.enabled = [] { return settings::crash_logging_enabled(); };
  env.now_seconds = unix_seconds_now;
  env.os_text = [] { return os_version_text(); };
  env.thread_name = current_thread_name;
  env.stack_trace = capture_stack_trace;
  env.ui_context = [] { return current_ui_context(); };
  env.log_tail = [] { return read_log_tail(); };
  env.other_report_wait = config.other_report_wait;
  g_reporter = new CrashReporter(std::move(env));  // lives as long as the process
  // What a fatal signal's report needs, ready before any signal can come.
  const auto& ready = g_reporter->environment();
  prepare_signal_report(ready.folder, ready.fallback_folder,
                        fmt::format("App version: {} ({})\nOS: {}\n", ready.version, ready.revision.substr(0, 12),
                                    ready.os_text()));

  g_previous_terminate = std::set_terminate(on_terminate);
  install_signal_hooks();
  logging::install_exit_traces();
}

std::optional<std::filesystem::path> crash_report_folder() {
  return g_reporter ? g_reporter->environment().folder : std::nullopt;
}

[[noreturn]] void panic_at(SourceLocation where, std::string_view message) {
  PanicInfo info{std::move(where), std::string(message)};
  report(info, "a raised panic", "panic", panic_description(info));
  // What a fatal failure always shows, report or not.
  auto text = fmt::format("thread '{}' {}\n", current_thread_name(), panic_description(info));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

}  // namespace tamri::crash
