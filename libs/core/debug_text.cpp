// Debug notation and the log escapes of outside text.
#include "core/debug_text.h"

#include <glib.h>

#include <cstdio>

namespace tamri {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, by GLib's validation (the library whose tables judge it below); 0 when it is not
// one. A NUL byte, which GLib's bounded validation refuses, is the character U+0000.
std::size_t utf8_sequence(std::string_view text, char32_t& out) {
  if (text[0] == '\0') {
    out = 0;
    return 1;
  }
  const gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  out = c;
  return static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr));
}

// Whether a character can be printed, by GLib's Unicode tables: not a control, a format
// character, a separator other than U+0020, a private-use, surrogate or unassigned code
// point.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// \u{hex}: lower-case hex digits, no leading zeros.
void append_code_point(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('}');
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, c);
    if (length == 0) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (printable(c))
          out.append(text.substr(0, length));
        else
          append_code_point(out, c);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

std::string debug_optional_quoted(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  append_debug_quoted(out, *text);
  out += ")";
  return out;
}

void append_log_escaped(std::string& out, std::string_view text) {
  escape_log_text(text, false, [&out](std::string_view piece) { out.append(piece); });
}

std::string log_escaped(std::string_view text) {
  std::string out;
  append_log_escaped(out, text);
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns >= 1'000'000'000) {
    char digits[48];
    std::snprintf(digits, sizeof digits, "%.9f", static_cast<double>(ns) / 1e9);
    std::string text(digits);
    while (text.back() == '0') text.pop_back();
    return text + "s";
  }
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

}  // namespace tamri
