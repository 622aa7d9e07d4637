// One decoder for every text the program takes from outside.
#include "core/utf8.h"

namespace tamri {
namespace {
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one code point at `at`; returns its length in bytes (1 for an invalid byte,
// which then reads as U+FFFD).
std::size_t decode_one(std::string_view text, std::size_t at, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    out = 0xFFFD;
    return 1;
  }
  if (at + length > text.size()) {
    out = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(b)) {
      out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return length;
}
}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t cp = 0;
    const std::size_t length = decode_one(utf8, at, cp);
    if (!is_unicode_whitespace(cp)) {
      if (begin == utf8.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return utf8.substr(0, 0);
  return utf8.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take as many bytes as still fit a valid sequence; a shortfall is one U+FFFD for
    // the bytes taken.
    std::size_t taken = 1;
    if (i + 1 < n && byte(i + 1) >= lo && byte(i + 1) <= hi) {
      taken = 2;
      while (taken < width && i + taken < n && is_continuation(byte(i + taken))) ++taken;
    }
    if (taken == width)
      out.append(in.substr(i, width));
    else
      out += kReplacement;
    i += taken;
  }
  return out;
}

}  // namespace tamri
