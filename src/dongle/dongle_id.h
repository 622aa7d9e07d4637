// The dongle side of the program names dongles and headsets behind them by the
// 48-bit address of the dongle wire codec.
#pragma once

#include "dongle-protocol/dongle_id.h"

namespace tamri::dongle {
using dongle_protocol::DongleId;
using dongle_protocol::format_bt_address;
}  // namespace tamri::dongle
