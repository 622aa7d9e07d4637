// Records of an abnormal end of the process (a fatal signal, an uncaught exception, an
// exit from inside a library). The process is about to end: the writer thread may never
// run again, and the code that failed may hold the allocator's or the queue's lock. So
// such a record is written at once, in the file's layout, straight to the log file that
// the writer has open and to standard error, with async-signal-safe calls only (fixed
// buffers, open, write, clock_gettime).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "logging/daily_file.h"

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

// The daily file whose open file takes the records (it must live until the process
// ends). Called by init_logging once its sink is installed; not thread-safe.
void prepare_fatal_records(const DailyFile& file);

// The path of the log file that the prepared daily file has open, or null when there is
// none. Async-signal-safe.
const char* open_log_path() noexcept;
// Where the program's own folders begin in that path (platform::own_part_offset), for
// platform::open_own_file_at. Async-signal-safe.
std::size_t open_log_own_part() noexcept;

// Appends one ERROR record of `target` to the prepared daily file's open file (when
// there is one) and to standard error. A record longer than its buffer (4 KiB) is cut.
// Every text in it is escaped as the log's records are. Async-signal-safe; call
// flush_installed_log first so that the records queued before it come first in the
// file.
void write_fatal_record(std::string_view target, std::string_view message,
                        std::initializer_list<FatalField> fields) noexcept;

// "SIGSEGV (Segmentation fault)" into `out` (cut to `room`); the text's length.
// Async-signal-safe.
std::size_t signal_text(int sig, char* out, std::size_t room) noexcept;

// `value` in decimal into `digits`, most significant digit first; the number of digits.
// Async-signal-safe.
std::size_t decimal_text(std::uint64_t value, char (&digits)[20]) noexcept;

// The same record as one line of text, without writing it; for the tests.
std::size_t format_fatal_record(char* out, std::size_t room, std::int64_t seconds, long micros,
                                std::string_view target, std::string_view message,
                                std::initializer_list<FatalField> fields) noexcept;

}  // namespace tamri::logging
