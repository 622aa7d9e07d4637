// The log record that every abnormal end of the process leaves, whether or not crash
// reports are allowed: a fatal signal, an uncaught exception or std::terminate, a raised
// panic, an exit() from inside a library, a sanitizer's report. Each puts what the log
// queue holds on disk first (for a bounded time), then writes its own record straight to
// the log file and standard error (see fatal.h).
#pragma once

#include <signal.h>

#include <chrono>
#include <string_view>

namespace tamri::logging {

// How long an end waits for the log writer to write what was queued before it.
void set_fatal_flush_limit(std::chrono::milliseconds limit);

// "the program ends on a fatal signal", with the signal, the thread, and the faulting
// address or the sending process. Async-signal-safe.
void log_fatal_signal(int sig, const siginfo_t* info) noexcept;

// "the program ends on <what>" with the thread and one more text field.
void log_fatal_end(std::string_view what, std::string_view name, std::string_view value) noexcept;

// The orderly end of the program (its main function returns): from then on an exit is
// no longer an abnormal one.
void note_orderly_end() noexcept;

// Installs the hooks for the ends that are no signal and no exception: an exit() before
// the orderly end, and a sanitizer's fatal report. Called by crash::init_crash_reporting.
void install_exit_traces();

}  // namespace tamri::logging
