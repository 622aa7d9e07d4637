/*
 * Connects sessions to dongles and keeps track of which dongles have a headset route open. A
 * connector's opener goes through open_dongle_route, which refuses during a firmware update, opens
 * the backend's link and wraps it in a RoutedLink; destroying that object closes the link and
 * releases the route. The peer query goes through tunnel_open, which asks the running control
 * session for the headset's address. The route counts live in the shared service state, so links
 * keep them alive. setup_dongle builds the service and puts substitutes in place of a missing HID
 * layer or network.
 */
#include "dongle/service.h"

#include <algorithm>

#include "core/expected.h"
#include "logging/format.h"
#include "logging/log.h"

namespace tamri::dongle {

using logging::field;

// ---- event sink ----
void DongleEventSink::emit_dongle_event(DongleEvent event) const {
  static constexpr std::string_view kLogTarget = "tamri_app_lib::dongle";
  const std::string_view name = event_name(event);
  // A failed delivery is logged and the event is dropped; the caller is not told. The name views a
  // static table, so it stays valid apart from the event.
  auto delivered = emit_json(*sink_, name, event_payload(event));
  if (!delivered) TLOG_WARN("dongle event not delivered", field("event", name), field("error", delivered.error()));
}

namespace {
// Stands in when HID could not be started: each open fails with an Io error, so callers need no
// null check for the opener.
class NoDfuOpener final : public DfuOpener {
 public:
  expected<DfuDevice, LinkError> open_dongle_collection(const dongle_protocol::DongleId&) override {
    return unexpected(LinkError{LinkError::Kind::Io, "HID is not available"});
  }
};
}  // namespace

std::shared_ptr<DfuOpener> NoHidBackend::dfu_opener() { return std::make_shared<NoDfuOpener>(); }

// ---- routes ----
void RouteCounts::open(const dongle_protocol::DongleId& id) {
  // Counts and change numbers are altered under one lock, so look() gets a pair that belongs
  // together.
  std::lock_guard lock(lock_);
  ++counts_[id];
  // Goes up on close as well as open. A route opened and closed between two looks leaves the count
  // as it was, but the change number is 2 higher, which shows that something happened.
  ++changes_[id];
}

void RouteCounts::close(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(lock_);
  ++changes_[id];
  // A close without a matching open leaves the counts alone. Otherwise 2 becomes 1, and 1 removes
  // the entry, so no zero counts are left behind.
  auto it = counts_.find(id);
  if (it == counts_.end()) return;
  if (it->second > 1)
    --it->second;
  else
    counts_.erase(it);
}

bool RouteCounts::is_open(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(lock_);
  auto it = counts_.find(id);
  return it != counts_.end() && it->second != 0;
}

// Copies both maps' contents under the lock, so the caller can compare two looks later without
// holding it.
RouteCounts::Look RouteCounts::look() const {
  Look out;
  std::lock_guard lock(lock_);
  for (const auto& [id, count] : counts_)
    if (count != 0) out.open.insert(id);
  out.changes = changes_;
  return out;
}

// Does not count the route itself: when headset is true the caller must already have called
// open(id), because the destructor will call close(id).
RoutedLink::RoutedLink(dongle_hid::HidLink link, std::shared_ptr<RouteCounts> routes, dongle_protocol::DongleId id,
                       bool headset)
    : link_(std::move(link)), routes_(std::move(routes)), id_(id), headset_(headset) {}

RoutedLink::~RoutedLink() {
  // The link goes first. Released the other way round, the route would be reported closed while
  // its collection was still open.
  link_.reset();
  if (headset_) routes_->close(id_);
}

// ---- tunnels until the tunnel module exists ----
std::shared_ptr<runtime::Mutex<>> NoTunnels::dongle_registry_get(const dongle_protocol::DongleId& id) {
  // Makes one mutex for an id on first use and hands the same one to later callers, so they
  // exclude one another. The reference into the map is used only while lock_ is held.
  std::lock_guard lock(lock_);
  auto& entry = open_locks_[id];
  if (!entry) entry = std::make_shared<runtime::Mutex<>>();
  return entry;
}
boost::asio::awaitable<std::optional<TargetRecord>> NoTunnels::refresh_dongle_target(const dongle_protocol::DongleId&) {
  co_return std::nullopt;
}
// The link is taken by value and not kept, so its destructor closes the collection and releases
// the route although the start failed.
expected<std::shared_ptr<TunnelChannel>, transport::TransportError> NoTunnels::start_tunnel_link(
    std::unique_ptr<RoutedLink>) {
  return unexpected(transport::TransportError::transport("no tunnel support in this build"));
}
boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> NoTunnels::read_dongle_status(TunnelChannel&) {
  co_return unexpected(transport::TransportError::disconnected("no tunnel support in this build"));
}
boost::asio::awaitable<void> NoTunnels::close_tunnel_link(std::shared_ptr<TunnelChannel>) { co_return; }
std::shared_ptr<session::LinkConnector> NoTunnels::connector(RouteOpener, PeerQuery) {
  return NoDongles().dongle_connector();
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
      power(std::move(options.power)),
      state_(std::make_shared<ServiceState>(std::make_shared<RouteCounts>())) {}

void DongleService::set_headset_busy_probe(std::function<bool()> probe) {
  std::lock_guard lock(probe_lock_);
  // The first probe set stays; later calls change nothing. An empty function leaves the place free
  // for a real one.
  if (!headset_busy_) headset_busy_ = std::move(probe);
}

bool DongleService::headset_busy() const {
  std::lock_guard lock(probe_lock_);
  // Without a probe the headset counts as not busy. The probe runs with probe_lock_ held, so it
  // must be brief and must not call back into this method or the setter.
  return headset_busy_ && headset_busy_();
}

bool DongleService::dongle_upgrade_blocks_close() { return state_->upgrade_blocks_close(); }

bool DongleService::upgrade_running() { return state_->upgrade_running(); }

expected<std::shared_ptr<ControlSession>, api::CommandError> DongleService::require_control_session(
    std::string_view command, const dongle_protocol::DongleId& id) {
  // Tested before the session lookup, so during an update the caller gets "upgrade_running" and
  // not "dongle_no_control".
  if (upgrade_running()) return unexpected(api::log_command_failure(command, "upgrade_running"));
  if (auto session = state_->running_control(id)) return session;
  return unexpected(api::command_error_with_address(command, "dongle_no_control", id));
}

expected<std::unique_ptr<RoutedLink>, LinkError> DongleService::open_dongle_route(const dongle_protocol::DongleId& id) {
  const LinkError running{LinkError::Kind::Io, "dongle update running"};
  if (upgrade_running()) return unexpected(running);
  auto link = TAMRI_TRY(hid->open(id, LinkKind::Tunnel));
  // The route is counted before the second update check. If the check came first, an update could
  // begin in between while dongle_route_open still said no. An update that began during the open
  // itself is caught by the same check.
  auto routed = register_dongle_route(id, std::move(link));
  if (upgrade_running()) return unexpected(running);  // `routed` goes: collection closed, route released
  return routed;
}

std::unique_ptr<RoutedLink> DongleService::register_dongle_route(const dongle_protocol::DongleId& id, HidLink link,
                                                                 bool headset) {
  // The same headset flag goes into the RoutedLink, which pairs this open with exactly one close;
  // with false, neither happens.
  if (headset) state_->routes()->open(id);
  return std::make_unique<RoutedLink>(std::move(link), state_->routes(), id, headset);
}

bool DongleService::dongle_route_open(const dongle_protocol::DongleId& id) { return state_->routes()->is_open(id); }

std::vector<ConnectedDongleHeadset> DongleService::connected_dongle_headset_records() {
  return state_->connected_headsets();
}

std::vector<DongleHeadset> DongleService::connected_dongle_headsets() {
  std::vector<DongleHeadset> out;
  // The records are this call's own copy, so their strings can be moved out.
  for (auto& record : connected_dongle_headset_records())
    out.push_back({std::move(record.route), std::move(record.name), std::move(record.address)});
  return out;
}

std::shared_ptr<session::LinkConnector> DongleService::dongle_connector() {
  // The service outlives every session (it is the program's managed state), so the
  // connector may reach it for each reconnect.
  RouteOpener opener =
      [this](const dongle_protocol::DongleId& id) -> expected<std::unique_ptr<RoutedLink>, RouteOpenError> {
    auto routed = open_dongle_route(id);
    if (routed) return std::move(*routed);
    // NotFound is passed on as the bare flag without text. Other failures carry text: a running
    // update arrives as false with "dongle update running", and kinds other than Io use their
    // debug form.
    if (routed.error().kind == LinkError::Kind::NotFound) return unexpected(RouteOpenError{true, {}});
    if (routed.error().kind == LinkError::Kind::Io) return unexpected(RouteOpenError{false, routed.error().text});
    return unexpected(RouteOpenError{false, dongle_hid::link_error_debug(routed.error())});
  };
  PeerQuery peer = [this](dongle_protocol::DongleId id) { return tunnel_open(id); };
  return tunnels->connector(std::move(opener), std::move(peer));
}

std::optional<DongleLive> DongleService::find_dongle(const dongle_protocol::DongleId& id) { return state_->live(id); }

// Finds the address of the headset behind the dongle. The id is taken by value so that the
// coroutine's frame owns it across the wait. Errors from the control session and from the peer
// request are turned into transport errors.
boost::asio::awaitable<expected<dongle_protocol::DongleId, transport::TransportError>> DongleService::tunnel_open(
    dongle_protocol::DongleId id) {
  using transport::TransportError;
  auto session = require_control_session("tunnel_open", id);
  if (!session) co_return unexpected(TransportError::device_unreachable("dongle control: " + session.error().code()));
  auto peer = co_await (*session)->read_peer();
  // Gives up this coroutine's hold on the control session as soon as the answer is in; nothing
  // below needs it.
  session->reset();
  if (!peer) co_return unexpected(TransportError::connect_failed("GET_PEER: " + std::string(peer.error().code) + " " +
                                                                 peer.error().detail));
  if (!peer->address || !peer->connected) co_return unexpected(TransportError::device_unreachable("no headset on the dongle"));
  // Transports 1 and 4 pass, the same pair build_dongle_live accepts; a peer on 2, for example, is
  // reported as unreachable.
  if (peer->active_transport != 1 && peer->active_transport != 4)
    co_return unexpected(TransportError::device_unreachable("the dongle's headset is not on a Classic link"));
  co_return *peer->address;
}

// ---- set-up ----
std::shared_ptr<DongleService> setup_dongle(DongleSetupParts parts) {
  static constexpr std::string_view kLogTarget = "tamri_app_lib::dongle";
  std::shared_ptr<DongleBackend> backend;
  // No missing part makes the set-up fail. Without HID the service gets a backend that has no
  // dongles to offer, and the reason is logged once here.
  auto hid = HidBackend::create(parts.hid_contexts);
  if (hid) {
    backend = std::make_shared<RealBackend>(std::move(*hid));
  } else {
    TLOG_ERROR("HID not available: no dongle can be found", field("error", hid.error()));
    backend = std::make_shared<NoHidBackend>();
  }
  FirmwareSources source;
  // A loader that was not supplied is treated like one that failed, so both cases end in the same
  // warning and the service starts all the same.
  auto key = parts.load_firmware_public_key ? parts.load_firmware_public_key()
                                            : expected<FirmwarePublicKey, std::string>(
                                                  unexpected(std::string("no firmware key")));
  if (key)
    source.public_key = std::move(*key);
  else
    TLOG_WARN("dongle firmware updates disabled", field("error", key.error()));
  // Without a resource folder the path stays empty, but the ResourceBundle is still made, so
  // source.bundle is never null.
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
    // Keeps source.bucket set even without a client, and hands on the reason the client could not
    // be built.
    source.bucket = std::make_shared<OfflineBucket>(client.error());
  }
  auto sink = std::make_shared<DongleEventSink>(std::move(parts.events));
  // The remaining parts are moved out here, after the last read of the package version and the
  // loaders.
  return std::make_shared<DongleService>(std::move(backend), std::move(sink), std::move(source), std::move(parts.options));
}

}  // namespace tamri::dongle
