// UTF-16 decoding.
#include "api/unicode_text.h"

namespace tamri::api {

// Joins a high surrogate with the low surrogate right after it, so D83D DE00 gives U+1F600 and the
// loop skips the second unit; a surrogate without its partner becomes U+FFFD and the unit after it
// is read afresh.
std::u32string decode_utf16_lossy(std::u16string_view units) {
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace tamri::api
