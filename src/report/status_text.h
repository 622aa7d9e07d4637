// An HTTP status as people read it: the code and its reason phrase ("502 Bad Gateway").
#pragma once

#include <string>

namespace tamri::report {

// A code without a registered reason phrase reads "<code> <unknown status code>".
std::string status_text(long status);

}  // namespace tamri::report
