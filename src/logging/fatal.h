// Records of an abnormal end of the process (a fatal signal, an uncaught exception, an
// exit from inside a library). The process is about to end: the writer thread may never
// run again, and the code that failed may hold the allocator's or the queue's lock. So
// such a record is written at once, in the file's layout, straight to the newest log
// file and to standard error, with async-signal-safe calls only (fixed buffers, open,
// write, getdents64, clock_gettime).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace tamri::logging {

// A UTC date and time of day (proleptic Gregorian), worked out without the C library's
// time zone lock.
struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
};
CivilTime civil_time(std::int64_t seconds) noexcept;

struct FatalField {
  std::string_view name;
  std::string_view value;
  bool quoted = true;  // text in its quoted form; false writes it bare (numbers, addresses)
};

// The folder whose newest "tamri-app.*.log" file takes the records. Called by
// init_logging once its sink is installed; not thread-safe.
void prepare_fatal_records(const std::filesystem::path& log_folder);

// Appends one ERROR record of `target` to the newest log file of the prepared folder (when
// there is one) and to standard error. A record longer than its buffer (4 KiB) is cut.
// Async-signal-safe; call flush_installed_log first so that the records queued before it
// come first in the file.
void write_fatal_record(std::string_view target, std::string_view message,
                        std::initializer_list<FatalField> fields) noexcept;

// "SIGSEGV (Segmentation fault)" into `out` (cut to `room`); the text's length.
// Async-signal-safe.
std::size_t signal_text(int sig, char* out, std::size_t room) noexcept;

// `value` in decimal into `digits`, most significant digit first; the number of digits.
// Async-signal-safe.
std::size_t decimal_text(std::uint64_t value, char (&digits)[20]) noexcept;

// The path ("<folder>/<name>") of the file in `folder` whose name starts with `prefix`,
// ends with `suffix` (with something between them) and sorts last, into `path` (it and
// its terminating zero fit in `room`). False when there is none. Async-signal-safe.
bool newest_file_path(const char* folder, std::string_view prefix, std::string_view suffix, char* path,
                      std::size_t room) noexcept;

// The same record as one line of text, without writing it; for the tests.
std::size_t format_fatal_record(char* out, std::size_t room, std::int64_t seconds, long micros,
                                std::string_view target, std::string_view message,
                                std::initializer_list<FatalField> fields) noexcept;

}  // namespace tamri::logging
