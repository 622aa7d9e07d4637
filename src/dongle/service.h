// The one shared object of the dongle side: the HID backend, the event sink, the
// firmware source, the control-session timings, the tunnel registry, and its state (the
// attached dongles with the running upgrade, each dongle's live record, control session
// and control target, the open headset routes) behind the operations of ServiceState,
// which also writes down the order of its locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "core/event_sink.h"
#include "core/expected.h"
#include "dongle/backend/backend.h"
#include "dongle/control/control.h"
#include "dongle/dongle_side.h"
#include "dongle/power.h"
#include "dongle/records.h"
#include "dongle/firmware_source.h"
#include "dongle/service_state.h"
#include "dongle/tunnels.h"
#include "dongle/upgrade/cancel.h"
#include "dongle/upgrade/driver.h"
#include "dongle/upgrade/version_query.h"
#include "runtime/mutex.h"

namespace tamri::dongle {

// ---- the event sink ----
class DongleEventSink {
 public:
  explicit DongleEventSink(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}
  // Sends the event to the page; a failure is logged (WARN "dongle event not delivered")
  // and otherwise dropped.
  void emit_dongle_event(DongleEvent event) const;

 private:
  std::shared_ptr<EventSink> sink_;
};

// ---- the HID backend as the service sees it ----
class DongleBackend {
 public:
  virtual ~DongleBackend() = default;
  // Refresh and enumerate; a failed refresh lists nothing (and is logged).
  virtual std::vector<AttachedDongle> list_dongles() = 0;
  virtual std::shared_ptr<DfuOpener> dfu_opener() = 0;
  virtual expected<HidLink, LinkError> open(const dongle_protocol::DongleId& id, LinkKind kind) = 0;
};

class RealBackend final : public DongleBackend {
 public:
  explicit RealBackend(std::shared_ptr<HidBackend> hid) : hid_(std::move(hid)) {}
  std::vector<AttachedDongle> list_dongles() override { return hid_->refresh_hid_backend(); }
  std::shared_ptr<DfuOpener> dfu_opener() override { return hid_->dfu_opener(); }
  expected<HidLink, LinkError> open(const dongle_protocol::DongleId& id, LinkKind kind) override {
    return hid_->open_hid_path(id, kind);
  }

 private:
  std::shared_ptr<HidBackend> hid_;
};

// Stands in when HID could not be initialised: no dongle, no collection.
class NoHidBackend final : public DongleBackend {
 public:
  std::vector<AttachedDongle> list_dongles() override { return {}; }
  std::shared_ptr<DfuOpener> dfu_opener() override;
  expected<HidLink, LinkError> open(const dongle_protocol::DongleId&, LinkKind) override {
    return unexpected(LinkError{LinkError::Kind::NotFound, {}});
  }
};

// Periods and limits; tests shrink them.
struct DongleServiceOptions {
  SessionTimings timings{};
  std::chrono::steady_clock::duration pass_spacing = std::chrono::seconds(1);
  std::chrono::steady_clock::duration restart_spacing = std::chrono::seconds(5);
  std::chrono::steady_clock::duration version_wait = std::chrono::seconds(1);
  std::shared_ptr<TunnelAccess> tunnels;  // none: NoTunnels
  // The upgrade's times: the driver's, the read-back's, and the keep-awake request.
  upgrade::DriverOptions driver{};
  std::chrono::steady_clock::duration readback_limit = std::chrono::seconds(20);
  std::chrono::steady_clock::duration readback_pause = std::chrono::seconds(1);
  std::function<std::shared_ptr<PowerRequest>()> power;  // none: the logind inhibitor
};

class DongleService final : public DongleSide,
                            public DongleUpgradeGate,
                            public std::enable_shared_from_this<DongleService> {
 public:
  DongleService(std::shared_ptr<DongleBackend> hid, std::shared_ptr<DongleEventSink> events, FirmwareSources source,
                DongleServiceOptions options = {});

  // Fields, in the order the service keeps them.
  FirmwareSources firmware_source;
  SessionTimings timings;
  std::shared_ptr<DongleBackend> hid;
  std::shared_ptr<DongleEventSink> events;
  std::shared_ptr<TunnelAccess> tunnels;

  // The watcher's periods.
  std::chrono::steady_clock::duration pass_spacing;
  std::chrono::steady_clock::duration restart_spacing;
  std::chrono::steady_clock::duration version_wait;
  upgrade::DriverOptions driver_options;
  std::chrono::steady_clock::duration readback_limit;
  std::chrono::steady_clock::duration readback_pause;
  std::function<std::shared_ptr<PowerRequest>()> power;

  // The first probe installed stays; later ones are dropped.
  void set_headset_busy_probe(std::function<bool()> probe);
  // The installed probe's answer (false without one).
  bool headset_busy() const;

  bool dongle_upgrade_blocks_close() override;
  bool upgrade_running();

  // What the commands, the watcher, the control sessions and the upgrade keep.
  ServiceState& state() { return *state_; }
  // The state as a control session's callback holds it: weakly, so that no session keeps
  // the state that holds it.
  std::weak_ptr<ServiceState> state_handle() const { return state_; }
  // The HID lock: one enumeration, version read or transfer at a time.
  boost::asio::awaitable<runtime::MutexGuard<std::monostate>> hold_hid() { return hid_lock_.lock(); }

  expected<std::shared_ptr<ControlSession>, api::CommandError> require_control_session(
      std::string_view command, const dongle_protocol::DongleId& id);

  // Blocking: opens the tunnel collection for a headset route.
  expected<std::unique_ptr<RoutedLink>, LinkError> open_dongle_route(const dongle_protocol::DongleId& id);
  // `headset` false: a short use of the tunnel collection that is no headset route
  // (the watcher's target read), which is not counted.
  std::unique_ptr<RoutedLink> register_dongle_route(const dongle_protocol::DongleId& id, HidLink link,
                                                    bool headset = true);
  // Whether a headset route through the dongle is open.
  bool dongle_route_open(const dongle_protocol::DongleId& id);

  std::vector<ConnectedDongleHeadset> connected_dongle_headset_records();
  std::optional<DongleLive> find_dongle(const dongle_protocol::DongleId& id);

  // The connection commands' side.
  bool is_upgrade_running() override { return upgrade_running(); }
  std::vector<DongleHeadset> connected_dongle_headsets() override;
  std::shared_ptr<session::LinkConnector> dongle_connector() override;

  // The tunnel pre-check: the address of the headset the dongle holds on a Classic link.
  boost::asio::awaitable<expected<dongle_protocol::DongleId, transport::TransportError>> tunnel_open(
      dongle_protocol::DongleId id);

 private:
  std::shared_ptr<ServiceState> state_;
  runtime::Mutex<> hid_lock_;
  mutable std::mutex probe_lock_;
  std::function<bool()> headset_busy_;
};

// ---- control sessions and targets ----
boost::asio::awaitable<void> open_control_session(std::shared_ptr<DongleService> service, dongle_protocol::DongleId id,
                                                  bool tunnel);
boost::asio::awaitable<void> close_control_session(std::shared_ptr<DongleService> service,
                                                   dongle_protocol::DongleId id);
void build_control_target(DongleService& service, const dongle_protocol::DongleId& id, TargetRecord record);
Reconciliation reconcile_attached_dongles(DongleService& service, const std::vector<AttachedDongle>& list);

// ---- the watcher ----
boost::asio::awaitable<std::vector<AttachedDongle>> refresh_hid_devices(std::shared_ptr<DongleService> service);
// The version read at attach time; unknown when the query fails.
boost::asio::awaitable<DongleVersion> attach_version(std::shared_ptr<DongleService> service,
                                                     dongle_protocol::DongleId id);
// One pass: attach/detach, restart, target stages.
boost::asio::awaitable<void> watcher_pass(std::shared_ptr<DongleService> service);
// Runs passes for ever, each `pass_spacing` after the previous one ended.
boost::asio::awaitable<void> watch_dongles(std::shared_ptr<DongleService> service);

// ---- set-up ----
struct DongleSetupParts {
  HidContextFactory hid_contexts;
  std::shared_ptr<EventSink> events;
  std::string package_version;
  std::optional<std::filesystem::path> resource_folder;
  // The firmware key and the bucket's client (the program passes its own; tests theirs).
  std::function<expected<FirmwarePublicKey, std::string>()> load_firmware_public_key;
  std::function<expected<std::shared_ptr<BucketSource>, std::string>(std::string_view version)>
      build_firmware_http_client;
  DongleServiceOptions options{};
};
std::shared_ptr<DongleService> setup_dongle(DongleSetupParts parts);

}  // namespace tamri::dongle
