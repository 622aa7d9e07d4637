// Outside text as the program writes it, in two forms kept apart:
//  - Debug notation (debug_quoted and its kin): the quoted form of command failures, of log
//    fields given as text and of the dongle's texts. In double quotes, `"` and `\` escaped
//    by a backslash, \0 \t \n \r for those controls, and \u{hex} (lower-case hex digits of
//    the code point) for every other character that cannot be printed, as GLib's Unicode
//    tables class it: controls, format characters (U+00AD, U+200B, U+FEFF), line and
//    paragraph separators, spaces other than U+0020, private-use and unassigned code
//    points. Every other character as it is; bytes that are not UTF-8 as they are.
//  - The log escapes (escape_log_text, append_log_escaped): for a text that a log record
//    or a crash report writes as given (a message, a path, an error text, a device's
//    name), only what could forge a line or drive a terminal or a reader is escaped: \0 \t
//    \n \r, and \u{hex} for the other C0 controls, DEL, the C1 controls, the separators
//    U+2028 and U+2029 and the bidirectional controls U+202A to U+202E and U+2066 to
//    U+2069. Every other character is written as given (U+00A0, U+200B, private use...).
//    Tables need not be consulted for these few, so the form is async-signal-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamri {

// --- Debug notation.

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);
// An optional text in debug notation: None, or Some("text").
std::string debug_optional_quoted(const std::optional<std::string>& text);

// --- The log escapes.

namespace log_text_detail {

// The length of the sequence at `at` when it is one of the characters the log escapes
// (with `quoted`, `"` and `\` too), and its code point; 0 when it is written as given.
// Only these few are looked for, so neither tables nor a full decoder are needed.
inline std::size_t escaped_sequence(std::string_view text, std::size_t at, bool quoted, char32_t& code) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned b0 = byte(0);
  if (b0 < 0x20 || b0 == 0x7F || (quoted && (b0 == '"' || b0 == '\\'))) {
    code = b0;
    return 1;
  }
  const std::size_t left = text.size() - at;
  if (b0 == 0xC2 && left >= 2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {  // U+0080 to U+009F
    code = byte(1);
    return 2;
  }
  if (b0 == 0xE2 && left >= 3 && ((byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE) ||  // U+2028 to U+202E
                                  (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9))) {  // U+2066 to U+2069
    code = 0x2000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return 3;
  }
  return 0;
}

}  // namespace log_text_detail

// Writes `text` with the log escapes to `put`, which takes each piece as a string_view
// (runs of text as given, and single escapes); with `quoted`, `"` and `\` are escaped too
// (the quotes around it are the caller's). It allocates nothing and calls nothing but
// `put`: the writers of an abnormal end's records and of a fatal signal's crash report
// use it from a signal handler, where debug notation's tables are out of reach.
template <class Put>
void escape_log_text(std::string_view text, bool quoted, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the text not yet written
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = 0;
    const std::size_t length = log_text_detail::escaped_sequence(text, at, quoted, code);
    if (length == 0) {
      ++at;
      continue;
    }
    if (at > run) put(text.substr(run, at - run));
    switch (code) {
      case U'"': put(std::string_view("\\\"")); break;
      case U'\\': put(std::string_view("\\\\")); break;
      case U'\0': put(std::string_view("\\0")); break;
      case U'\t': put(std::string_view("\\t")); break;
      case U'\n': put(std::string_view("\\n")); break;
      case U'\r': put(std::string_view("\\r")); break;
      default: {
        // \u{hex}: lower-case digits, no leading zeros.
        char escape[10] = {'\\', 'u', '{'};
        std::size_t size = 3;
        int shift = 12;
        while (shift > 0 && ((code >> shift) & 0xF) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) escape[size++] = kHex[(code >> shift) & 0xF];
        escape[size++] = '}';
        put(std::string_view(escape, size));
      }
    }
    at += length;
    run = at;
  }
  if (at > run) put(text.substr(run, at - run));
}

// The log escapes of a text written bare (a log line's target and message, a value given
// for display, a path on standard error): no quotes around it, and `"` and `\` as they
// are, so that a value already in debug notation reads the same.
void append_log_escaped(std::string& out, std::string_view text);
std::string log_escaped(std::string_view text);

// A duration as log lines and error texts show it: "5s" and "150ms" for whole seconds and
// milliseconds, "1.5s" for a second or more that is not whole (to the nanosecond), and
// otherwise whole microseconds ("20µs") or nanoseconds ("7ns").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tamri
