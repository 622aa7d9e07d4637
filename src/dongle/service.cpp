#include "dongle/service.h"

#include <algorithm>

#include "logging/format.h"
#include "logging/log.h"

namespace tamri::dongle {

using logging::field;

// ---- event sink ----
void DongleEventSink::emit_dongle_event(DongleEvent event) const {
  static constexpr std::string_view kLogTarget = "tamri_app_lib::dongle";
  const std::string_view name = event_name(event);
  auto delivered = emit_json(*sink_, name, event_payload(event));
  if (!delivered) TLOG_WARN("dongle event not delivered", field("event", name), field("error", delivered.error()));
}

namespace {
class NoDfuOpener final : public DfuOpener {
 public:
  expected<DfuDevice, LinkError> open_dongle_collection(const DongleId&) override {
    return unexpected(LinkError{LinkError::Kind::Io, "HID is not available"});
  }
};
}  // namespace

std::shared_ptr<DfuOpener> NoHidBackend::dfu_opener() { return std::make_shared<NoDfuOpener>(); }

// ---- routes ----
RoutedLink::RoutedLink(dongle_hid::HidLink link, std::shared_ptr<RouteCounts> routes, DongleId id, bool headset)
    : link_(std::move(link)), routes_(std::move(routes)), id_(id), headset_(headset) {}

RoutedLink::~RoutedLink() {
  link_.reset();
  if (!headset_) return;
  std::lock_guard lock(routes_->lock);
  ++routes_->changes[id_];
  auto it = routes_->counts.find(id_);
  if (it == routes_->counts.end()) return;
  if (it->second > 1)
    --it->second;
  else
    routes_->counts.erase(it);
}

// ---- tunnels until the tunnel module exists ----
std::shared_ptr<runtime::Mutex<>> NoTunnels::dongle_registry_get(const DongleId& id) {
  std::lock_guard lock(lock_);
  auto& entry = open_locks_[id];
  if (!entry) entry = std::make_shared<runtime::Mutex<>>();
  return entry;
}
boost::asio::awaitable<std::optional<TargetRecord>> NoTunnels::refresh_dongle_target(const DongleId&) {
  co_return std::nullopt;
}
expected<std::shared_ptr<TunnelChannel>, transport::TransportError> NoTunnels::start_tunnel_link(
    std::unique_ptr<RoutedLink>) {
  return unexpected(transport::TransportError::transport("no tunnel support in this build"));
}
boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> NoTunnels::read_dongle_status(TunnelChannel&) {
  co_return unexpected(transport::TransportError::disconnected("no tunnel support in this build"));
}
boost::asio::awaitable<void> NoTunnels::close_tunnel_link(std::shared_ptr<TunnelChannel>) { co_return; }
std::shared_ptr<session::LinkConnector> NoTunnels::connector(RouteOpener, PeerQuery) {
  return commands::NoDongles().dongle_connector();
}

// ---- the service ----
DongleService::DongleService(std::shared_ptr<DongleBackend> hid_backend, std::shared_ptr<DongleEventSink> sink,
                             FirmwareSources source, DongleServiceOptions options)
    : firmware_source(std::move(source)),
      timings(options.timings),
      hid(std::move(hid_backend)),
      events(std::move(sink)),
      tunnels(options.tunnels ? std::move(options.tunnels) : std::make_shared<NoTunnels>()),
      pass_spacing(options.pass_spacing),
      restart_spacing(options.restart_spacing),
      version_wait(options.version_wait),
      driver_options(options.driver),
      readback_limit(options.readback_limit),
      readback_pause(options.readback_pause),
      power(std::move(options.power)) {}

void DongleService::set_headset_busy_probe(std::function<bool()> probe) {
  std::lock_guard lock(probe_lock_);
  if (!headset_busy_) headset_busy_ = std::move(probe);
}

bool DongleService::headset_busy() const {
  std::lock_guard lock(probe_lock_);
  return headset_busy_ && headset_busy_();
}

bool DongleService::dongle_upgrade_blocks_close() {
  std::unique_lock lock(inventory_lock, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return inventory.upgrade.has_value();
}

bool DongleService::upgrade_running() {
  std::lock_guard lock(inventory_lock);
  return inventory.upgrade.has_value();
}

expected<std::shared_ptr<ControlSession>, api::CommandError> DongleService::require_control_session(
    std::string_view command, const DongleId& id) {
  if (upgrade_running()) return unexpected(api::log_command_failure(command, "upgrade_running"));
  {
    std::lock_guard lock(controls_lock);
    auto it = controls.find(id);
    if (it != controls.end() && !control_session_ended(*it->second)) return it->second;
  }
  return unexpected(api::command_error_with_address(command, "dongle_no_control", id));
}

expected<std::unique_ptr<RoutedLink>, LinkError> DongleService::open_dongle_route(const DongleId& id) {
  const LinkError running{LinkError::Kind::Io, "dongle update running"};
  if (upgrade_running()) return unexpected(running);
  auto link = hid->open(id, LinkKind::Tunnel);
  if (!link) return unexpected(link.error());
  auto routed = register_dongle_route(id, std::move(*link));
  if (upgrade_running()) return unexpected(running);  // `routed` goes: collection closed, route released
  return routed;
}

std::unique_ptr<RoutedLink> DongleService::register_dongle_route(const DongleId& id, HidLink link, bool headset) {
  if (headset) {
    std::lock_guard lock(routes->lock);
    ++routes->counts[id];
    ++routes->changes[id];
  }
  return std::make_unique<RoutedLink>(std::move(link), routes, id, headset);
}

bool DongleService::dongle_route_open(const DongleId& id) {
  std::lock_guard lock(routes->lock);
  auto it = routes->counts.find(id);
  return it != routes->counts.end() && it->second != 0;
}

std::vector<ConnectedDongleHeadset> DongleService::connected_dongle_headset_records() {
  std::vector<ConnectedDongleHeadset> out;
  std::lock_guard lock(live->lock);
  for (const auto& [id, record] : live->records) {
    if (!record.headset_route || !record.peer) continue;
    ConnectedDongleHeadset headset{*record.headset_route, record.peer->name.value_or(""), record.peer->address};
    if (record.control_target && record.control_target->address) headset.address = record.control_target->address;
    out.push_back(std::move(headset));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.route < b.route; });
  return out;
}

std::vector<commands::DongleHeadset> DongleService::connected_dongle_headsets() {
  std::vector<commands::DongleHeadset> out;
  for (auto& record : connected_dongle_headset_records())
    out.push_back({std::move(record.route), std::move(record.name), std::move(record.address)});
  return out;
}

std::shared_ptr<session::LinkConnector> DongleService::dongle_connector() {
  // The service outlives every session (it is the program's managed state), so the
  // connector may reach it for each reconnect.
  RouteOpener opener = [this](const DongleId& id) -> expected<std::unique_ptr<RoutedLink>, RouteOpenError> {
    auto routed = open_dongle_route(id);
    if (routed) return std::move(*routed);
    if (routed.error().kind == LinkError::Kind::NotFound) return unexpected(RouteOpenError{true, {}});
    if (routed.error().kind == LinkError::Kind::Io) return unexpected(RouteOpenError{false, routed.error().text});
    return unexpected(RouteOpenError{false, dongle_hid::link_error_debug(routed.error())});
  };
  PeerQuery peer = [this](DongleId id) { return tunnel_open(id); };
  return tunnels->connector(std::move(opener), std::move(peer));
}

std::optional<DongleLive> DongleService::find_dongle(const DongleId& id) {
  std::lock_guard lock(live->lock);
  auto it = live->records.find(id);
  if (it == live->records.end()) return std::nullopt;
  return it->second;
}

Dongle DongleService::dongle_record(const DongleId& id, const KnownDongle& known, std::optional<DongleLive> live_record) {
  return Dongle{format_bt_address(id), known.product, known.firmware, known.control, known.tunnel, std::move(live_record)};
}

boost::asio::awaitable<expected<DongleId, transport::TransportError>> DongleService::tunnel_open(DongleId id) {
  using transport::TransportError;
  auto session = require_control_session("tunnel_open", id);
  if (!session) co_return unexpected(TransportError::device_unreachable("dongle control: " + session.error().code()));
  auto peer = co_await (*session)->read_peer();
  session->reset();
  if (!peer) co_return unexpected(TransportError::connect_failed("GET_PEER: " + std::string(peer.error().code) + " " +
                                                                 peer.error().detail));
  if (!peer->address || !peer->connected) co_return unexpected(TransportError::device_unreachable("no headset on the dongle"));
  if (peer->active_transport != 1 && peer->active_transport != 4)
    co_return unexpected(TransportError::device_unreachable("the dongle's headset is not on a Classic link"));
  co_return *peer->address;
}

// ---- set-up ----
std::shared_ptr<DongleService> setup_dongle(DongleSetupParts parts) {
  static constexpr std::string_view kLogTarget = "tamri_app_lib::dongle";
  std::shared_ptr<DongleBackend> backend;
  auto hid = HidBackend::create(parts.hid_contexts);
  if (hid) {
    backend = std::make_shared<RealBackend>(std::move(*hid));
  } else {
    TLOG_ERROR("HID not available: no dongle can be found", field("error", hid.error()));
    backend = std::make_shared<NoHidBackend>();
  }
  FirmwareSources source;
  auto key = parts.load_firmware_public_key ? parts.load_firmware_public_key()
                                            : expected<FirmwarePublicKey, std::string>(
                                                  unexpected(std::string("no firmware key")));
  if (key)
    source.public_key = std::move(*key);
  else
    TLOG_WARN("dongle firmware updates disabled", field("error", key.error()));
  std::optional<std::filesystem::path> bundle;
  if (parts.resource_folder) bundle = *parts.resource_folder / "dongle-firmware";
  source.bundle = std::make_shared<ResourceBundle>(std::move(bundle));
  auto client = parts.build_firmware_http_client
                    ? parts.build_firmware_http_client(parts.package_version)
                    : expected<std::shared_ptr<BucketSource>, std::string>(
                          unexpected(std::string("HTTP client: not available")));
  if (client) {
    source.bucket = std::move(*client);
  } else {
    TLOG_ERROR("no network for dongle firmware: only the bundle is used", field("error", client.error()));
    source.bucket = std::make_shared<OfflineBucket>(client.error());
  }
  auto sink = std::make_shared<DongleEventSink>(std::move(parts.events));
  return std::make_shared<DongleService>(std::move(backend), std::move(sink), std::move(source), std::move(parts.options));
}

}  // namespace tamri::dongle
