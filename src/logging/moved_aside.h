// The log's one record of what went aside at one of the program's names (platform/set_aside.h),
// whichever part of the program moved it: the same words wherever it is read.
#pragma once

#include <string_view>

#include "platform/set_aside.h"

namespace tamri::logging {

// WARN "leftover moved aside" under `target`, with the fields `path` (where it stood),
// `moved_to` (where it went) and `error` (why it was refused there).
void warn_moved_aside(std::string_view target, const platform::MovedAside& moved);

}  // namespace tamri::logging
