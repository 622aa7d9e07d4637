// One decoder for every text the program takes from outside.
#include "core/utf8.h"

namespace tamri {
namespace {
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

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
