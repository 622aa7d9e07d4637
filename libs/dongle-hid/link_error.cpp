/*
 * Renders a LinkError as debug text; only Io shows its text, with a backslash put before each
 * quote or backslash, so a"b gives Io("a\"b").
 */
#include "dongle-hid/link_error.h"

namespace tamri::dongle_hid {

std::string link_error_debug(const LinkError& error) {
  switch (error.kind) {
    case LinkError::Kind::NotFound: return "NotFound";
    case LinkError::Kind::Disconnected: return "Disconnected";
    case LinkError::Kind::Timeout: return "Timeout";
    case LinkError::Kind::Io: break;
  }
  std::string out = "Io(\"";
  for (char c : error.text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

}  // namespace tamri::dongle_hid
