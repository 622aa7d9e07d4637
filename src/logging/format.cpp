// Record layout. Every text of a record may come from outside the program (a manifest, a
// headset's name, a file name, a library's message), so all of it is written here, the
// one place that writes a record: the target, the message and the values given for
// display as given but for the log escapes (a record stays one line, sends no control
// sequence to a terminal and turns no text around for its reader), and the values given
// as text in debug notation.
#include "logging/format.h"

#include "core/debug_text.h"

#include <fmt/format.h>

namespace tamri::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

void append_utc_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss<microseconds> clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

void format_record(std::string& out, std::chrono::system_clock::time_point time, Level level,
                   std::string_view target, std::string_view message, std::span<const Field> fields,
                   bool colour) {
  if (colour) out += kDim;
  append_utc_time(out, time);
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += kDim;
  append_log_escaped(out, target);
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  append_log_escaped(out, message);
  bool first = message.empty();
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (colour) out += kItalic;
    out += f.name;
    if (colour) {
      out += kReset;
      out += kDim;
    }
    out.push_back('=');
    if (colour) out += kReset;
    if (f.quoted)
      append_debug_quoted(out, f.value);
    else
      append_log_escaped(out, f.value);
  }
  out.push_back('\n');
}

}  // namespace tamri::logging
