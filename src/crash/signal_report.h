// The crash report of a fatal signal. Its writer runs inside the signal handler, where
// the allocator or a lock may be held by the very code that crashed, so it uses only
// async-signal-safe calls (open, openat, fstat, fchmod, read, write, unlinkat,
// clock_gettime) and fixed buffers; what it needs from the running program is prepared
// when it changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "crash/ui_context.h"
#include "logging/fatal.h"

namespace tamri::crash {

// At start: the report folder, the folder a report goes to when that one takes none at
// the time of the crash (the log folder behind the Downloads folder), and the report's
// "App version" and "OS" lines (with their line feeds). The log tail is read from the log
// file that the log writer has open. Not thread-safe; call before the handler exists.
void prepare_signal_report(const std::optional<std::filesystem::path>& folder,
                           const std::optional<std::filesystem::path>& fallback, std::string_view version_and_os);

// Whenever the page's context changes: renders its report lines (context_lines, escaped
// as the report's other writer escapes them) ahead of a crash.
void prepare_signal_report_context(const UiContext& context);

// Writes the report for `sig` into the prepared folder (else into the fallback folder),
// named by `time` (seconds since 1970-01-01 UTC), then appends "crash report written" (or
// "... could not be written") to the log file and to standard error. Async-signal-safe.
// False when nothing was written.
bool write_signal_report(int sig, std::int64_t time) noexcept;

// The `n`th name of a report written at `time` ("tamri_app_crash_2026-12-12_15-40-05.txt",
// from 2 on "tamri_app_crash_2026-12-12_15-40-05-2.txt") into `out`, with its NUL; the
// length, or 0 when it does not fit. Async-signal-safe.
std::size_t signal_report_name(std::int64_t time, int n, char* out, std::size_t room) noexcept;

// The writer's calendar, kept apart so it can be tested.
using logging::CivilTime;
using logging::civil_time;

}  // namespace tamri::crash
