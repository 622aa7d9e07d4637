// The reason text of a failed dongle update, as the page and the logs show it.
#pragma once

#include <string>

#include "dongle-dfu/dfu_types.h"

namespace tamri::dongle_dfu {

// "connect_failed", "protocol_<code>" (the two reboot codes as they are), "user_aborted",
// "reverted_after_reboot", "link_disconnected", "link_io_error", "link_timeout",
// "device_error_0x<hex, at least two digits>".
std::string upgrade_failure_reason(const UpgradeFailure& failure);

}  // namespace tamri::dongle_dfu
