// The connection commands: connect, disconnect, connected_headsets, discover and pair,
// the waits and counts they use, and the two sides they reach headsets through: the
// PC's own Bluetooth and the attached dongles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dispatcher.h"
#include "commands/app_state.h"
#include "commands/device_list.h"
#include "core/expected.h"
#include "dongle/dongle_side.h"
#include "session/client.h"
#include "session/manager.h"
#include "session/session_options.h"
#include "transport/headset_link.h"

namespace tamri::commands {

// Every wait and count of the connection commands; tests pass milliseconds.
struct ConnectionOptions {
  using Duration = std::chrono::milliseconds;
  Duration stop_wait = std::chrono::seconds(5);          // every stop_session
  std::uint32_t bluetooth_attempts = 8;
  Duration bluetooth_pause = std::chrono::seconds(3);    // after each failed attempt but the last
  Duration bluetooth_limit = std::chrono::seconds(18);   // all attempts and pauses together
  std::uint32_t dongle_attempts = 3;
  Duration dongle_pause = std::chrono::seconds(2);
  Duration ready_limit = std::chrono::seconds(60);       // for the session to become ready
  Duration upgrade_task_wait = std::chrono::seconds(10); // disconnect's wait for the update task
  // The session's own limits by route.
  std::function<session::SessionOptions(std::string_view device_id)> session_options =
      session::session_options_for_route;
};

enum class AdapterState : std::uint8_t { Missing, Off, On };

// The PC's Bluetooth as the commands use it.
class BluetoothSide {
 public:
  virtual ~BluetoothSide() = default;
  // Whether there is an adapter and its radio is on; never fails.
  virtual boost::asio::awaitable<AdapterState> adapter_state() = 0;
  // The paired headsets, with whether their link is up; the error is the failure text.
  virtual boost::asio::awaitable<expected<std::vector<DiscoveredDevice>, std::string>> list_paired_headsets() = 0;
  // Blocking: the headsets an inquiry finds nearby (an empty list when it fails).
  virtual std::vector<DiscoveredDevice> inquiry_scan() = 0;
  // Blocking: pairs the headset (already paired is success).
  virtual expected<void, transport::TransportError> pair_device(const std::string& device_id) = 0;
  // One connect attempt of an RFCOMM link.
  virtual boost::asio::awaitable<expected<transport::OpenedLink, transport::TransportError>> open_link(
      std::string device_id) = 0;
};

// The PC without Bluetooth support in this build: no adapter, every link refused.
class NoBluetooth final : public BluetoothSide {
 public:
  boost::asio::awaitable<AdapterState> adapter_state() override;
  boost::asio::awaitable<expected<std::vector<DiscoveredDevice>, std::string>> list_paired_headsets() override;
  std::vector<DiscoveredDevice> inquiry_scan() override { return {}; }
  expected<void, transport::TransportError> pair_device(const std::string& device_id) override;
  boost::asio::awaitable<expected<transport::OpenedLink, transport::TransportError>> open_link(
      std::string device_id) override;
};

// The dongle service as the connection commands see it.
using dongle::DongleSide;
using dongle::NoDongles;

// True for "dongle:" (exact bytes) followed by a six-part address.
bool is_dongle_route(std::string_view device_id);

struct PairingsUnderWay;

// The commands' shared parts: the Bluetooth side, the options, the session counter and
// the pairings under way.
class ConnectionCommands {
 public:
  ConnectionCommands(std::shared_ptr<BluetoothSide> bluetooth, ConnectionOptions options = {});

  using Result = api::CommandOutcome;

  boost::asio::awaitable<Result> connect(api::App& app, AppState& state, session::SessionManager& sessions,
                                         DongleSide& dongles, std::string device_id, std::string device_name);
  boost::asio::awaitable<Result> disconnect(AppState& state, session::SessionManager& sessions);
  boost::asio::awaitable<Result> connected_headsets(DongleSide& dongles);
  boost::asio::awaitable<Result> discover(api::App& app, AppState& state, DongleSide& dongles);
  boost::asio::awaitable<Result> pair(AppState& state, std::string device_id);

  const ConnectionOptions& options() const { return options_; }

 private:
  boost::asio::awaitable<expected<transport::OpenedLink, api::CommandError>> open_bluetooth(const std::string& device_id);
  boost::asio::awaitable<expected<transport::OpenedLink, api::CommandError>> open_dongle(
      session::LinkConnector& connector, const std::string& device_id);

  std::shared_ptr<BluetoothSide> bluetooth_;
  ConnectionOptions options_;
  std::atomic<std::uint64_t> session_counter_{1};
  // The pairings under way, by device key: a pair of a headset that is being paired
  // waits for that pairing and answers its outcome. A second pairing of its own would
  // cancel the first's half-made pairing in bluetoothd, and the first the second's.
  std::shared_ptr<PairingsUnderWay> pairings_;
};

// Registers connect, disconnect, connected_headsets, discover and pair with their
// context keys.
void register_connection_commands(api::Dispatcher& dispatcher, std::shared_ptr<ConnectionCommands> commands);

}  // namespace tamri::commands
