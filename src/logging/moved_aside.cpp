// The record of a leftover moved aside.
#include "logging/moved_aside.h"

#include "logging/log.h"

namespace tamri::logging {

void warn_moved_aside(std::string_view target, const platform::MovedAside& moved) {
  TAMRI_LOG(Level::Warn, target, "leftover moved aside", display("path", moved.from.string()),
            display("moved_to", moved.to.string()), field("error", moved.refusal.message()));
}

}  // namespace tamri::logging
