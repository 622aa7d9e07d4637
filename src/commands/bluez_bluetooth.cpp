// The Bluetooth side over bluetoothd and the kernel's RFCOMM sockets.
#include "commands/bluez_bluetooth.h"

#include "discovery/discovery.h"
#include "transport/pairing.h"

namespace tamri::commands {

// Forwards each Bluetooth request to the discovery and transport layers with the options given at
// construction, keeping no state between calls. An adapter state that is neither on nor off is
// reported as missing. The inquiry and pairing return plain values rather than awaitables, so a
// coroutine caller has to run them off its executor.
boost::asio::awaitable<AdapterState> BluezBluetooth::adapter_state() {
  const std::uint8_t state = co_await discovery::bluetooth_adapter_state(options_);
  if (state == discovery::kAdapterOn) co_return AdapterState::On;
  if (state == discovery::kAdapterOff) co_return AdapterState::Off;
  co_return AdapterState::Missing;
}

boost::asio::awaitable<expected<std::vector<DiscoveredDevice>, std::string>> BluezBluetooth::list_paired_headsets() {
  return discovery::list_paired_headsets(options_);
}

std::vector<DiscoveredDevice> BluezBluetooth::inquiry_scan() { return discovery::inquiry_scan(options_); }

expected<void, transport::TransportError> BluezBluetooth::pair_device(const std::string& device_id) {
  return transport::pair_device(device_id, options_);
}

boost::asio::awaitable<expected<transport::OpenedLink, transport::TransportError>> BluezBluetooth::open_link(
    std::string device_id) {
  // Chosen anew for each link; copying the member leaves it in place for the next call, reconnects
  // included.
  auto platform = rfcomm_ ? rfcomm_ : transport::default_rfcomm_platform();
  return transport::open_bluetooth_link(std::move(device_id), std::move(platform));
}

}  // namespace tamri::commands
