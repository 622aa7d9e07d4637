// The connection commands' Bluetooth side on this computer's own adapter: bluetoothd for
// the adapter state, the paired headsets, the inquiry and pairing, and RFCOMM links.
#pragma once

#include <memory>

#include "commands/connection.h"
#include "transport/bluetooth.h"
#include "transport/bluez_options.h"

namespace tamri::commands {

class BluezBluetooth final : public BluetoothSide {
 public:
  // Without a platform, each link uses the program's RFCOMM platform.
  explicit BluezBluetooth(transport::BluezOptions options = {},
                          std::shared_ptr<transport::RfcommPlatform> rfcomm = nullptr)
      : options_(options), rfcomm_(std::move(rfcomm)) {}

  boost::asio::awaitable<AdapterState> adapter_state() override;
  boost::asio::awaitable<expected<std::vector<DiscoveredDevice>, std::string>> list_paired_headsets() override;
  std::vector<DiscoveredDevice> inquiry_scan() override;
  expected<void, transport::TransportError> pair_device(const std::string& device_id) override;
  boost::asio::awaitable<expected<transport::OpenedLink, transport::TransportError>> open_link(
      std::string device_id) override;

 private:
  transport::BluezOptions options_;
  std::shared_ptr<transport::RfcommPlatform> rfcomm_;
};

}  // namespace tamri::commands
