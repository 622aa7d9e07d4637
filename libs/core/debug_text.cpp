// The quoted debug form of a text.
#include "core/debug_text.h"

#include <cstdio>

namespace tamri {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  escape_debug_text(text, quoted, [&out](std::string_view piece) { out.append(piece); });
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
}

void append_debug_escaped(std::string& out, std::string_view text) { append_escaped(out, text, false); }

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
