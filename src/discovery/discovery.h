// Finding headsets through the computer's own Bluetooth adapter (bluetoothd over D-Bus):
// the adapter state, the paired headsets and an inquiry for nearby unpaired ones. Only
// devices whose name names a supported model are listed, sorted by address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "discovery/discovered_device.h"
#include "transport/bluez_options.h"

namespace tamri::discovery {

// 0: no adapter (or no system bus); 1: an adapter that is not powered; 2: powered.
enum AdapterState : std::uint8_t { kNoAdapter = 0, kAdapterOff = 1, kAdapterOn = 2 };

// The first adapter by object path. Runs on the blocking pool; never fails.
boost::asio::awaitable<std::uint8_t> bluetooth_adapter_state(transport::BluezOptions options = {});

// Every paired device of a supported model, with its connection state; empty without an
// adapter. A failed object listing (no system bus included) gives its error text.
boost::asio::awaitable<tamri::expected<std::vector<DiscoveredDevice>, std::string>> list_paired_headsets(
    transport::BluezOptions options = {});

// Blocking (the inquiry window, 10.24 s by default): the unpaired headsets seen during
// the window. Never fails; a failed search gives an empty list.
std::vector<DiscoveredDevice> inquiry_scan(const transport::BluezOptions& options = {});

// The program is ending: every inquiry in progress ends its window now (stopping the
// adapter's discovery as usual), and any inquiry started later finds nothing at once.
// Without this an exit would wait for the rest of the window on the blocking pool.
void end_inquiries();

}  // namespace tamri::discovery
