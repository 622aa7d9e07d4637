// The headset firmware update commands: check_firmware, stage_firmware_file,
// start_upgrade (its steps are UpgradePreparation's), confirm, abort and upgrade_active,
// and the forwarder that turns the update driver's reports into page events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/dispatcher.h"
#include "commands/app_state.h"
#include "commands/connection.h"
#include "core/event_sink.h"
#include "dongle-protocol/dongle_id.h"
#include "firmware/catalogue.h"
#include "gaia_runtime/dfu.h"
#include "session/manager.h"
#include "transport/transport_error.h"

namespace tamri::commands {

// What start_upgrade reads of the dongle's target (the tunnel's STATUS pages read again).
struct UpgradeTarget {
  std::uint32_t capabilities = 0;  // the STATUS CORE page's capability bits
  std::uint8_t link_kind = 0;      // the route: 1 Classic, 2 LE
  std::uint8_t linked = 0;
  std::uint8_t ready = 0;          // the TARGET page's byte 23
  bool page_valid = true;          // false: the dongle answered with a TARGET page that breaks its rules
};

// Whether the target can carry a headset update: it says it can, a headset is linked and
// ready, its page was valid, and an LE link offers stream mode.
bool can_carry_update(const UpgradeTarget& target);

// The dongle's headset-upgrade lease: granted, refused with a status, or failed.
struct HeadsetUpgradeLease {
  enum class Kind : std::uint8_t { Granted, Refused, Failed };
  Kind kind = Kind::Failed;
  std::uint32_t lease_id = 0;
  std::uint8_t status = 0;
  transport::TransportError error = transport::TransportError::disconnected("dongle tunnel closed");
  // Ends the lease (END, heartbeat stopped); set when granted.
  std::function<boost::asio::awaitable<void>()> end;
};

// What start_upgrade uses of the dongle tunnel for a headset behind a dongle.
class UpgradeTunnel {
 public:
  virtual ~UpgradeTunnel() = default;
  // The target read again; none when it could not be read (the check is then skipped).
  virtual boost::asio::awaitable<std::optional<UpgradeTarget>> refresh_dongle_target(dongle_protocol::DongleId id) = 0;
  virtual boost::asio::awaitable<HeadsetUpgradeLease> begin_headset_upgrade_lease(dongle_protocol::DongleId id) = 0;
};

// Where no dongle tunnel is wired (the commands' default): the target is not read again
// and every lease fails as with no tunnel open. The program uses DongleUpgradeTunnel.
class NoUpgradeTunnel final : public UpgradeTunnel {
 public:
  boost::asio::awaitable<std::optional<UpgradeTarget>> refresh_dongle_target(dongle_protocol::DongleId id) override;
  boost::asio::awaitable<HeadsetUpgradeLease> begin_headset_upgrade_lease(dongle_protocol::DongleId id) override;
};

struct UpgradeOptions {
  using Duration = std::chrono::steady_clock::duration;
  Duration no_progress_timeout = std::chrono::seconds(60);
  Duration abort_timeout = std::chrono::seconds(5);
  Duration write_timeout = std::chrono::seconds(15);
  Duration stream_timeout = std::chrono::seconds(25);
  Duration reconnect_timeout = std::chrono::seconds(330);
  Duration reply_wait = std::chrono::seconds(10);
  // The catalogue (the build's own unless a test names another).
  std::optional<firmware::CatalogueSettings> catalogue;
  platform::HttpsClientOptions http = firmware::firmware_client_options();
  std::shared_ptr<UpgradeTunnel> tunnel = std::make_shared<NoUpgradeTunnel>();
};

// The update driver's sink: logs, records a pending question and emits the page events.
class UpgradeEventForwarder final : public gaia_runtime::UpgradeEventSink {
 public:
  UpgradeEventForwarder(std::shared_ptr<EventSink> events, std::shared_ptr<PendingConfirm> pending_confirm)
      : events_(std::move(events)), pending_confirm_(std::move(pending_confirm)) {}
  boost::asio::awaitable<void> deliver(gaia_runtime::UpgradeEvent event) override;

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<PendingConfirm> pending_confirm_;
  std::atomic<std::uint32_t> last_percent_{0xFFFFFFFF};
};

class UpgradeCommands {
 public:
  explicit UpgradeCommands(UpgradeOptions options = {}) : options_(std::move(options)) {}
  using Result = api::CommandOutcome;

  boost::asio::awaitable<Result> check_firmware(AppState& state, session::SessionManager& sessions);
  boost::asio::awaitable<Result> stage_firmware_file(AppState& state, const api::Payload& body);
  boost::asio::awaitable<Result> start_upgrade(api::App& app, std::shared_ptr<AppState> state,
                                               session::SessionManager& sessions, DongleSide& dongles,
                                               std::string branch_id);
  boost::asio::awaitable<Result> confirm(AppState& state, std::string kind, bool proceed);
  boost::asio::awaitable<Result> abort(AppState& state);
  boost::asio::awaitable<Result> upgrade_active(AppState& state);

  const UpgradeOptions& options() const { return options_; }

 private:
  const firmware::CatalogueSettings& catalogue() const {
    return options_.catalogue ? *options_.catalogue : firmware::built_in_catalogue();
  }
  UpgradeOptions options_;
};

void register_upgrade_commands(api::Dispatcher& dispatcher, std::shared_ptr<UpgradeCommands> commands);

}  // namespace tamri::commands
