// The records of the process's abnormal ends.
#include "logging/fatal_trace.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logging/fatal.h"
#include "logging/setup.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Writes one last record when the process ends by a fatal signal, an early exit(), a sanitizer's
// report or another end that a caller passes in. Each path marks the end as logged, flushes the
// queued records for a bounded time and then calls write_fatal_record, in that order, so that
// older records come first in the file. Texts are built in stack buffers through the put helpers,
// since a signal handler must not allocate. Two atomic flags link the paths: one silences the exit
// hook after an orderly end, the other keeps a sanitizer from logging an end twice.
#define TAMRI_HAS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMRI_HAS_SANITIZER 1
#endif
#ifdef TAMRI_HAS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace tamri::logging {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::crash";

std::atomic<std::int64_t> g_flush_limit_ms{500};
std::atomic<bool> g_orderly_end{false};
// Some end has been logged: a sanitizer that the signal is handed on to dies of it too.
std::atomic<bool> g_end_logged{false};

// The calling thread's name: "main" for the main thread, "unnamed" for one never named.
std::string_view thread_name(char (&buffer)[17]) {
  // On Linux the main thread's id equals the process id, so this test needs no name from the
  // kernel.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  std::memset(buffer, 0, sizeof buffer);
  if (::prctl(PR_GET_NAME, buffer) != 0 || buffer[0] == '\0') return "unnamed";
  // A thread never named carries the process's own name.
  if (std::string_view(program_invocation_short_name).substr(0, 15) == buffer) return "unnamed";
  // The view points into the caller's buffer, which must outlive it.
  return buffer;
}

std::size_t put(char* out, std::size_t room, std::size_t at, std::string_view text) {
  // Testing `at >= room` first keeps `room - at` from wrapping round; a full buffer takes nothing
  // more and `at` comes back unchanged.
  const std::size_t n = at >= room ? 0 : (text.size() < room - at ? text.size() : room - at);
  std::memcpy(out + at, text.data(), n);
  return at + n;
}

std::size_t put_decimal(char* out, std::size_t room, std::uint64_t value) {
  char digits[20];
  return put(out, room, 0, std::string_view(digits, decimal_text(value, digits)));
}

std::size_t put_hex(char* out, std::size_t room, std::uintptr_t value) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[2 + 2 * sizeof value] = {'0', 'x'};
  // Highest nibble first, with leading zeros kept, so a 64-bit value gives 18 characters: for
  // 0x1f, i = 14 gives '1' and i = 15 gives 'f'.
  for (std::size_t i = 0; i < 2 * sizeof value; ++i)
    digits[2 + i] = kHex[(value >> (4 * (2 * sizeof value - 1 - i))) & 0xf];
  return put(out, room, 0, std::string_view(digits, sizeof digits));
}

// The command name of process `pid` (from /proc), or "" when it cannot be read.
std::size_t read_process_name(pid_t pid, char* out, std::size_t room) {
  char path[40] = "/proc/";
  std::size_t at = 6;
  // Six bytes are held back for "/comm" and its NUL, which the memcpy below copies together: pid
  // 1234 moves `at` from 6 to 10 and gives "/proc/1234/comm".
  at += put_decimal(path + at, sizeof path - at - 6, static_cast<std::uint64_t>(pid));
  std::memcpy(path + at, "/comm", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd, out, room);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (size && (out[size - 1] == '\n' || out[size - 1] == '\0')) --size;
  return size;
}

void flush_queued() noexcept { flush_installed_log(std::chrono::milliseconds(g_flush_limit_ms.load())); }

void on_exit_before_orderly_end() {
  // Returning from main runs this hook too, so note_orderly_end must be called before that or a
  // normal end is recorded as an abnormal one.
  if (g_orderly_end.load()) return;
  log_fatal_end("exit() before its orderly end", "exit", "called from inside the program or a library");
}

#ifdef TAMRI_HAS_SANITIZER
void on_sanitizer_death() {
  if (!g_end_logged.load()) log_fatal_end("a sanitizer's report", "report", "on standard error or in its log_path");
}
#endif

}  // namespace

void set_fatal_flush_limit(std::chrono::milliseconds limit) { g_flush_limit_ms.store(limit.count()); }

void log_fatal_signal(int sig, const siginfo_t* info) noexcept {
  g_end_logged.store(true);
  flush_queued();
  char name_buffer[17];
  const std::string_view thread = thread_name(name_buffer);
  char signal_buffer[96];
  const std::string_view signal(signal_buffer, signal_text(sig, signal_buffer, sizeof signal_buffer));
  // si_pid and si_addr share storage in Linux's siginfo_t, so si_code decides which of them may be
  // read; a positive code takes the address branch.
  if (info && info->si_code <= 0) {
    // Sent by a process (kill, tgkill, sigqueue), maybe this one (abort, raise).
    char pid_text[24], comm[64];
    const auto pid = static_cast<std::uint64_t>(info->si_pid > 0 ? info->si_pid : 0);
    const std::string_view sender(pid_text, put_decimal(pid_text, sizeof pid_text, pid));
    const std::string_view sender_name(comm, read_process_name(info->si_pid, comm, sizeof comm));
    write_fatal_record(kLogTarget, "the program ends on a fatal signal",
                                {{"signal", signal}, {"thread", thread}, {"sender", sender, false},
                                 {"sender_name", sender_name}});
  } else if (info) {
    char address_text[24];
    const std::string_view address(
        address_text, put_hex(address_text, sizeof address_text, reinterpret_cast<std::uintptr_t>(info->si_addr)));
    write_fatal_record(kLogTarget, "the program ends on a fatal signal",
                                {{"signal", signal}, {"thread", thread}, {"address", address, false}});
  } else {
    write_fatal_record(kLogTarget, "the program ends on a fatal signal",
                                {{"signal", signal}, {"thread", thread}});
  }
}

void log_fatal_end(std::string_view what, std::string_view name, std::string_view value) noexcept {
  g_end_logged.store(true);
  flush_queued();
  char message[160];
  // The inner put returns 20, the length of the prefix, and the outer one goes on from there, so
  // `what` is cut after 140 bytes.
  const std::size_t size = put(message, sizeof message, put(message, sizeof message, 0, "the program ends on "), what);
  char name_buffer[17];
  write_fatal_record(kLogTarget, std::string_view(message, size),
                              {{"thread", thread_name(name_buffer)}, {name, value}});
}

void note_orderly_end() noexcept { g_orderly_end.store(true); }

void install_exit_traces() {
  std::atexit(on_exit_before_orderly_end);
#ifdef TAMRI_HAS_SANITIZER
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

}  // namespace tamri::logging
