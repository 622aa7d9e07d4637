// Reading a dongle's firmware version over its update collection, on the update
// driver's loop with the version machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-dfu/dfu_types.h"
#include "dongle-hid/enumerate.h"
#include "dongle-protocol/dongle_id.h"

namespace tamri::dongle {

// What the version exchange reads back.
struct DongleVersionReadback {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t ps_config = 0;
  std::string variant;  // 8 bytes, invalid UTF-8 replaced
  friend bool operator==(const DongleVersionReadback&, const DongleVersionReadback&) = default;
};

// Logs INFO "dongle firmware version" or WARN "dongle version query failed".
boost::asio::awaitable<expected<DongleVersionReadback, dongle_dfu::UpgradeFailure>> query_dongle_version(
    std::shared_ptr<dongle_hid::DfuOpener> opener, dongle_protocol::DongleId id,
    std::chrono::steady_clock::duration wait = std::chrono::seconds(1));

}  // namespace tamri::dongle
