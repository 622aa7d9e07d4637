// The little Unicode handling that names, versions and stored values need: white-space
// trimming by the Unicode White_Space property and lossy UTF-16 decoding.
#pragma once

#include "core/utf8.h"

#include <string>
#include <string_view>

namespace tamri::api {

using ::tamri::is_unicode_whitespace;
// Trims White_Space code points from both ends of UTF-8 text. Bytes that are not valid
// UTF-8 count as non-space.
using ::tamri::trim_unicode_whitespace;
// UTF-16 code units to code points; an unpaired surrogate becomes U+FFFD.
std::u32string decode_utf16_lossy(std::u16string_view units);

}  // namespace tamri::api
