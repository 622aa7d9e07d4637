// Crash reporting for the whole process: the hooks on fatal failures (a raised panic,
// std::terminate, fatal signals) that write a crash report when the user allows it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/report.h"
#include "platform/folders.h"

namespace tamri::crash {

struct CrashConfig {
  std::string version;   // the program's version, e.g. "1.5.0"
  std::string revision;  // the 40-digit source revision, or the "TAMRI-COMMIT:..." build text
  // How long a crash waits for the log writer to put the last records on disk.
  std::chrono::milliseconds log_flush_limit{500};
  // How long a crash waits for a report that another crashing thread is writing.
  std::chrono::milliseconds other_report_wait{5000};
};

// Where crash reports go, fixed at start.
struct CrashFolders {
  // The Downloads folder when it can be resolved and takes a new file, else the log folder.
  std::optional<std::filesystem::path> folder;
  // The log folder behind the Downloads folder, for a report the Downloads folder refuses
  // at the time of the crash.
  std::optional<std::filesystem::path> fallback;
  // What was refused on the way to the Downloads folder, or the folder itself, each said
  // as what it was and why.
  std::vector<std::string> refused;
};
CrashFolders choose_crash_folders(const platform::Folders& folders);

// Reads the crash-logging switch from the settings file, fixes the crash folders
// (choose_crash_folders; the start warns "crash reports go to another folder" when
// something was refused) and installs the hooks: std::terminate (uncaught
// exceptions), SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS, an exit()
// before the orderly end and a sanitizer's fatal report. Each hook logs the end (see
// logging/fatal_trace.h), writes a report when they are allowed, then hands the failure
// on to what was installed before it. Call once; never fails.
void init_crash_reporting(const platform::Folders& folders, CrashConfig config);

// The folder init_crash_reporting fixed for crash reports; none before it, or when there
// is none.
std::optional<std::filesystem::path> crash_report_folder();

// Ends the process as a fatal failure raised at `where`: writes a crash report, writes
// the failure to standard error and aborts.
[[noreturn]] void panic_at(SourceLocation where, std::string_view message);

// The name of the calling thread: "main" for the main thread, "unnamed" for a thread
// that was never named.
std::string current_thread_name();
// The calling thread's stack, one frame a line.
std::string capture_stack_trace();

}  // namespace tamri::crash

// The column of the code that expands a macro (clang 14 has no source_location yet).
#define TAMRI_COLUMN() __builtin_COLUMN()

// Raises a fatal failure here, for invariants that must not break.
#define TAMRI_PANIC(message) \
  ::tamri::crash::panic_at(::tamri::crash::SourceLocation{__FILE__, __LINE__, TAMRI_COLUMN()}, (message))
