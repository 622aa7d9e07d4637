// The texts of a dongle update as the page and the logs show them: a failed update's
// reason and a phase's name.
#pragma once

#include <string>
#include <string_view>

#include "dongle-dfu/dfu_types.h"

namespace tamri::dongle_dfu {

// "connect_failed", "protocol_<code>" (the two reboot codes as they are), "user_aborted",
// "reverted_after_reboot", "link_disconnected", "link_io_error", "link_timeout",
// "device_error_0x<hex, at least two digits>".
std::string upgrade_failure_reason(const UpgradeFailure& failure);

// "preparing", "connecting", "transferring", "validating", "rebooting", "committing".
std::string_view phase_name(DfuPhase phase);

}  // namespace tamri::dongle_dfu
