// Letters compared and lowered as ASCII alone, for the names and keys the program reads
// (header names, log levels, digests, model names, device keys): what the desktop's
// locale says of a byte never changes them, and bytes past ASCII stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace tamri {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are the same bytes but for the case of their ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// `text` with its ASCII letters in lower case.
std::string ascii_lowered(std::string_view text);

}  // namespace tamri
