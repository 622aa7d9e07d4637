// The per-dongle tunnel registry, the headset-upgrade lease, the connector of "dongle:"
// sessions and what the dongle service sees of all this.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/expected.h"
#include "dongle/tunnel/tunnel.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"

namespace tamri::dongle::tunnel {

namespace {
// Opens headset sessions through a dongle and keeps one registry entry per dongle, with its
// tunnel, open lock and upgrade lease. An open reuses the tunnel of a held lease while it is
// alive; otherwise it starts a new tunnel and, if a lease was lost with the old one, takes it
// again there. A lease is begun by request, kept up by a heartbeat task and ended by
// send_lease_end, with an atomic flag shared between the lease and its heartbeat. The open lock
// makes new tunnels, LE reopens and target refreshes for a dongle wait for one another.
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel";
using logging::display;
using logging::field;

std::string text_of(const TransportError& error) { return transport::transport_error_text(error); }
}  // namespace

// ---- registry ----

bool TunnelRegistry::dongle_registry_contains(const dongle_protocol::DongleId& id) {
  // Tells whether an upgrade lease is held. An entry that has just a tunnel or an open lock gives
  // false.
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.upgrade.has_value();
}

// Returns a copy of the cached target and removes nothing; empty when there is no open tunnel or
// nothing has been cached.
std::optional<CachedTarget> TunnelRegistry::dongle_registry_take(const dongle_protocol::DongleId& id) {
  auto tunnel = dongle_registry_get_arc(id);
  if (!tunnel) return std::nullopt;
  return tunnel->cached_target();
}

// Returns the dongle's open lock, creating the entry on first use. It is shared so that callers
// can await it after the registry's own lock is released.
std::shared_ptr<runtime::Mutex<>> TunnelRegistry::dongle_registry_get(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(lock_);
  return entries_[id].open_lock;
}

void TunnelRegistry::dongle_registry_set_tunnel(const dongle_protocol::DongleId& id,
                                                const std::shared_ptr<DongleTunnel>& tunnel) {
  std::lock_guard lock(lock_);
  // The entry refers to the tunnel weakly, so registering it does not keep it open; links and
  // leases do that.
  entries_[id].tunnel = tunnel;
}

std::shared_ptr<DongleTunnel> TunnelRegistry::dongle_registry_get_arc(const dongle_protocol::DongleId& id) {
  // Declared outside the locked block: should this turn out to be the last reference, the tunnel
  // is destroyed without lock_ held.
  std::shared_ptr<DongleTunnel> tunnel;
  {
    std::lock_guard lock(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    tunnel = it->second.tunnel.lock();
  }
  if (!tunnel || tunnel->is_closed()) return nullptr;
  return tunnel;
}

namespace {
// The lease slot counts as a user of the channel it holds (see DongleTunnel::users).
void slot_takes(const UpgradeLease& lease) {
  if (lease.tunnel) lease.tunnel->add_user();
}
void slot_lets_go(const std::optional<UpgradeLease>& lease) {
  if (lease && lease->tunnel) (void)lease->tunnel->drop_user();
}
}  // namespace

// Stores a lease whether or not one was there and returns the old one. The caller still has to
// clear the old lease's active flag, or its heartbeat goes on.
std::optional<UpgradeLease> TunnelRegistry::put_lease(const dongle_protocol::DongleId& id, UpgradeLease lease) {
  std::lock_guard lock(lock_);
  auto& slot = entries_[id].upgrade;
  auto old = std::move(slot);
  // The new lease is counted before the old one is released. When both hold the same tunnel, its
  // user count goes from 1 to 2 and back to 1 instead of touching 0.
  slot_takes(lease);
  slot_lets_go(old);
  slot = std::move(lease);
  return old;
}

std::optional<UpgradeLease> TunnelRegistry::take_lease(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto old = std::move(it->second.upgrade);
  // Moving from an optional leaves it engaged, so without the reset the slot would still look as
  // if it held a lease.
  it->second.upgrade.reset();
  slot_lets_go(old);
  return old;
}

// Swaps the lease just if one is still held. False means it was ended in the meantime; the slot
// stays empty and the new lease remains the caller's to give back.
bool TunnelRegistry::replace_lease(const dongle_protocol::DongleId& id, UpgradeLease lease,
                                   std::optional<UpgradeLease>& old) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.upgrade) return false;
  old = std::move(it->second.upgrade);
  slot_takes(lease);
  slot_lets_go(old);
  it->second.upgrade = std::move(lease);
  return true;
}

// The copy holds the tunnel strongly but does not count as a user. Callers reset it before long
// waits so that it does not keep a dead tunnel alive.
std::optional<UpgradeLease> TunnelRegistry::peek_lease(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.upgrade;
}

UpgradeLease make_tunnel_guard(std::uint32_t lease_id, const std::shared_ptr<DongleTunnel>& tunnel) {
  // Route 1 applies unless the cached page shows a present target, whose own route is then used.
  // open_headset_tunnel later picks the way to reopen from this value.
  std::uint8_t route = 1;
  if (const auto target = tunnel->cached_target()) {
    if (const auto* view = std::get_if<TargetView>(&*target); view && view->page.present) route = view->page.route;
  }
  return UpgradeLease{tunnel, std::make_shared<std::atomic<bool>>(true), lease_id, route};
}

// Empty when the dongle has no open tunnel. Otherwise the result carries the outcome and the best
// known target: the new one if it was read, else the one cached on entry.
boost::asio::awaitable<std::optional<TargetRefresh>> refresh_dongle_target(std::shared_ptr<TunnelRegistry> registry,
                                                                           dongle_protocol::DongleId id) {
  auto tunnel = registry->dongle_registry_get_arc(id);
  if (!tunnel) co_return std::nullopt;
  TargetRefresh refresh;
  refresh.target = tunnel->cached_target();
  auto open_lock = registry->dongle_registry_get(id);
  // Waits for an open in progress on this dongle. The tunnel may close during that wait; the read
  // then fails and the outcome is NotReadAgain.
  auto held = co_await open_lock->lock();
  bool page_invalid = false;
  auto read = co_await read_dongle_status(tunnel, &page_invalid);
  if (!read) {
    // An invalid page has been reported where it was read; the cache keeps what it had.
    if (page_invalid) {
      refresh.outcome = TargetRefresh::Outcome::PageInvalid;
    } else {
      TLOG_WARN("dongle tunnel: target not read again", display("error", text_of(read.error())));
      refresh.outcome = TargetRefresh::Outcome::NotReadAgain;
    }
    co_return refresh;
  }
  refresh.outcome = TargetRefresh::Outcome::Read;
  // The core page was read but offers no target page, so the cached target stays and the outcome
  // is still Read.
  if (!read->target) co_return refresh;
  tunnel->cache_target(CachedTarget{*read->target});
  refresh.target = CachedTarget{*read->target};
  co_return refresh;
}

// ---- upgrade lease ----

std::string LeaseError::text() const {
  // A transport error takes precedence; otherwise the dongle's status is shown, for example 4 as
  // "BEGIN refused (0x04)".
  if (transport) return text_of(*transport);
  return fmt::format("BEGIN refused (0x{:02x})", status);
}

LeaseGuard::LeaseGuard(std::shared_ptr<TunnelRegistry> registry, dongle_protocol::DongleId id,
                       runtime::Executor executor)
    : registry_(std::move(registry)), id_(id), executor_(std::move(executor)) {}

LeaseGuard::LeaseGuard(LeaseGuard&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_), executor_(other.executor_), disarmed_(other.disarmed_) {
  // Without this both guards would send an END for the same dongle, and the moved-from one would
  // do so too early.
  other.disarmed_ = true;
}

LeaseGuard::~LeaseGuard() {
  if (disarmed_ || !registry_) return;
  // Dropped without end_upgrade_lease: the END still goes out.
  auto registry = registry_;
  // Copied because the task outlives the guard being destroyed.
  auto id = id_;
  runtime::spawn(executor_, [registry, id]() -> boost::asio::awaitable<void> { co_await send_lease_end(registry, id); });
}

// A refusal is not an error here: the dongle's status comes back as the value and each caller
// decides what it means. Errors stand for a failed exchange or a reply to another operation.
boost::asio::awaitable<expected<std::uint8_t, TransportError>> lease_request(std::shared_ptr<DongleTunnel> tunnel,
                                                                             std::uint8_t op, std::uint32_t lease_id) {
  auto pair = TAMRI_CO_TRY(tunnel->ctrl_header_pair());
  const auto payload = dp::encode_lease_request(op, tunnel->owner, lease_id);
  auto reply = TAMRI_CO_TRY(co_await ctrl_request(tunnel, Bytes(payload.begin(), payload.end()), pair));
  auto parsed = dp::parse_short_reply(reply.payload);
  if (!parsed || parsed->op != op) co_return unexpected(TransportError::send_failed("dongle tunnel: bad lease reply"));
  co_return parsed->status;
}

namespace {

// Holds the tunnel weakly between beats, so it does not keep a finished tunnel open. A failed or
// refused beat is logged and the loop goes on; it ends when the flag is cleared or the tunnel is
// closed or gone.
boost::asio::awaitable<void> lease_heartbeat_task(std::weak_ptr<DongleTunnel> weak, std::shared_ptr<std::atomic<bool>> active,
                                                  std::uint32_t lease_id, Duration period) {
  auto next = Clock::now() + period;
  for (;;) {
    co_await runtime::sleep_until(next);
    // Counted from the previous deadline, not from now, so reply times do not add up. With a
    // period of 10 seconds and a reply after 1 second, the next wait is 9 seconds.
    next += period;
    if (!active->load()) co_return;
    auto tunnel = weak.lock();
    if (!tunnel || tunnel->is_closed()) co_return;
    auto status = co_await lease_request(tunnel, dp::ctrl_op::heartbeat, lease_id);
    if (!status)
      TLOG_WARN("dongle: lease HEARTBEAT failed", display("error", text_of(status.error())));
    else if (*status != 0)
      TLOG_WARN("dongle: lease HEARTBEAT refused", field("result", *status));
  }
}

void spawn_lease_heartbeat(const UpgradeLease& lease) {
  runtime::spawn(lease.tunnel->executor,
                 lease_heartbeat_task(lease.tunnel, lease.active, lease.lease_id, lease.tunnel->options.heartbeat));
}

}  // namespace

// Returns the lease id, from the completion if it is usable and otherwise from the lease page.
// Needs a current session, because BEGIN is sent with that session's pair.
boost::asio::awaitable<expected<std::uint32_t, LeaseError>> begin_upgrade_lease(std::shared_ptr<DongleTunnel> tunnel) {
  auto session = tunnel->current_session();
  if (!session) co_return unexpected(LeaseError::failed(tunnel_closed_error()));
  const auto id = tunnel->take_request_id();
  auto done = runtime::oneshot<dp::ControlComplete>();
  // Registered before the request is sent, since the completion may arrive while the short reply
  // is still being handled.
  auto waiting = tunnel->await_completion(id, std::move(done.first));
  const auto payload = dp::encode_session_request(dp::ctrl_op::begin, tunnel->owner);
  auto reply = co_await send_ctrl_request(tunnel, id, Bytes(payload.begin(), payload.end()), session->pair());
  if (!reply) co_return unexpected(LeaseError::failed(reply.error()));
  auto parsed = dp::parse_short_reply(reply->payload);
  if (!parsed || parsed->op != dp::ctrl_op::begin)
    co_return unexpected(LeaseError::failed(TransportError::send_failed("dongle tunnel: bad BEGIN reply")));
  // Status 1 means the result follows in a completion. A completion with status 0, kind 2 and
  // value 7 gives lease 7, and status 16 or more is a refusal. A timeout or any other combination
  // falls through to the lease page.
  if (parsed->status == 1) {
    auto complete = co_await done.second.recv_until(Clock::now() + tunnel->options.begin_completion);
    if (complete) {
      if (complete->status >= 16) co_return unexpected(LeaseError::refused(complete->status));
      if (complete->status == 0 && complete->kind == 2 && complete->value != 0) co_return complete->value;
    }
  } else if (parsed->status != 0) {
    co_return unexpected(LeaseError::refused(parsed->status));
  }
  // Also reached when the short reply had status 0, which carries no lease id.
  auto page = co_await read_lease_status(tunnel, session->pair());
  if (!page) co_return unexpected(LeaseError::failed(page.error()));
  // The owner must match, so a lease held by another channel is not mistaken for this one.
  if (page->state == 2 && page->owner == tunnel->owner && page->lease_id != 0) co_return page->lease_id;
  co_return unexpected(LeaseError::refused(4));
}

boost::asio::awaitable<expected<std::uint32_t, LeaseError>> take_upgrade_lease(std::shared_ptr<TunnelRegistry> registry,
                                                                               dongle_protocol::DongleId id,
                                                                               std::shared_ptr<DongleTunnel> tunnel) {
  auto lease_id = TAMRI_CO_TRY(co_await begin_upgrade_lease(tunnel));
  auto lease = make_tunnel_guard(lease_id, tunnel);
  // Started before the lease is moved into the registry, since afterwards the local one is no
  // longer usable.
  spawn_lease_heartbeat(lease);
  auto old = registry->put_lease(id, std::move(lease));
  // Stops the heartbeat of the lease that was displaced; its task notices at its next wake-up.
  if (old) old->active->store(false);
  TLOG_INFO("dongle: headset-upgrade lease active", field("lease_id", lease_id));
  co_return lease_id;
}

// Taking the lease out first makes the END go out once: a second caller finds the slot empty and
// returns.
boost::asio::awaitable<void> send_lease_end(std::shared_ptr<TunnelRegistry> registry, dongle_protocol::DongleId id) {
  auto lease = registry->take_lease(id);
  if (!lease) co_return;
  // Cleared before the END is sent, so no new beat starts for a lease that is being given back.
  lease->active->store(false);
  auto status = co_await lease_request(lease->tunnel, dp::ctrl_op::end, lease->lease_id);
  if (!status)
    TLOG_WARN("dongle: END failed (the TTL ends the lease)", display("error", text_of(status.error())));
  else if (*status >= 16)
    TLOG_WARN("dongle: END refused (the TTL ends the lease)", field("result", *status));
  else
    TLOG_INFO("dongle: lease ended", field("lease_id", lease->lease_id));
  // The lease kept the tunnel open past its session's close: with no link left on it, it
  // is shut down now and releases its route.
  if (lease->tunnel->users() == 0) {
    co_await shut_down_tunnel(lease->tunnel);
  }
}

boost::asio::awaitable<void> end_upgrade_lease(LeaseGuard guard) {
  // Disarmed before the await, so the guard's destructor does not start a second END. If the
  // coroutine is dropped before it starts, the guard is still armed and the END goes out from
  // there.
  guard.disarm();
  co_await send_lease_end(guard.registry(), guard.id());
}

// Moves a running update's lease to the given tunnel, which may be the same one as before. It
// first makes sure the target there can carry the update, then begins a lease and swaps it into
// the registry.
boost::asio::awaitable<expected<void, LeaseError>> retake_upgrade_lease(std::shared_ptr<TunnelRegistry> registry,
                                                                        dongle_protocol::DongleId id,
                                                                        std::shared_ptr<DongleTunnel> tunnel) {
  std::optional<dongle_protocol::DongleId> headset;
  // The headset being updated is the last peer of the tunnel that the old lease holds.
  if (auto held = registry->peek_lease(id)) headset = held->tunnel->last_peer();
  if (tunnel->cached_target()) {
    auto status = co_await read_target_page(tunnel);
    if (!status) co_return unexpected(LeaseError::failed(status.error()));
    if (status->target) {
      const auto& view = *status->target;
      // The page must allow upgrades and, if the headset is known, show its address. A page
      // without an address does not fit a known headset, which keeps the update from going on with
      // another one.
      const bool fit = view.page.upgrade && (!headset || (view.page.address && *view.page.address == *headset));
      if (!fit)
        co_return unexpected(LeaseError::failed(TransportError::refused(
            {"dongle_upgrade_unsupported",
             fmt::format("the open target cannot carry the update (upgrade {})", view.page.upgrade ? "true" : "false")})));
      tunnel->cache_target(CachedTarget{view});
    }
  }
  auto lease_id = TAMRI_CO_TRY(co_await begin_upgrade_lease(tunnel));
  auto lease = make_tunnel_guard(lease_id, tunnel);
  std::optional<UpgradeLease> old;
  const auto active = lease.active;
  // BEGIN takes time and the update may end meanwhile, so the slot is checked again here. The
  // heartbeat starts after the swap has succeeded.
  if (registry->replace_lease(id, lease, old)) {
    old->active->store(false);
    spawn_lease_heartbeat(lease);
    TLOG_INFO("dongle: headset-upgrade lease taken again on a new link", field("lease_id", lease_id));
    co_return expected<void, LeaseError>{};
  }
  // The update gave the lease back meanwhile: give the new one back at once.
  active->store(false);
  (void)co_await lease_request(tunnel, dp::ctrl_op::end, lease_id);
  co_return unexpected(LeaseError::failed(tunnel_closed_error()));
}

// ---- connector ----

DongleConnector::DongleConnector(RouteOpener opener, PeerQuery peer, std::shared_ptr<TunnelRegistry> registry,
                                 TunnelOptions options)
    : opener_(std::move(opener)), peer_(std::move(peer)), registry_(std::move(registry)), options_(options) {}

boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> DongleConnector::open(std::string device_id,
                                                                                            bool /*post_reboot*/) {
  // The members are copied into the coroutine's parameters by this call, so the open does not
  // depend on the connector staying alive.
  return open_headset_tunnel(opener_, peer_, registry_, options_, std::move(device_id));
}

namespace {

using OpenResult = expected<transport::OpenedLink, TransportError>;

// Opens a route, starts a tunnel on it and opens the headset, holding the dongle's open lock
// throughout. On failure the new tunnel is shut down before the error is returned.
boost::asio::awaitable<OpenResult> fresh_road(RouteOpener opener, PeerQuery peer,
                                              std::shared_ptr<TunnelRegistry> registry, TunnelOptions options,
                                              dongle_protocol::DongleId id) {
  auto open_lock = registry->dongle_registry_get(id);
  auto held = co_await open_lock->lock();
  expected<std::unique_ptr<RoutedLink>, RouteOpenError> routed = unexpected(RouteOpenError{});
  try {
    auto job = [opener, id] { return opener(id); };
    // Opening the route may block, so it runs off the coroutine's thread. A thrown exception is
    // turned into a transport error like other failures.
    routed = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return unexpected(TransportError::transport(e.what()));
  }
  if (!routed) {
    if (routed.error().not_found) co_return unexpected(TransportError::device_unreachable("the dongle is not connected"));
    co_return unexpected(TransportError::connect_failed(routed.error().text));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto started = TAMRI_CO_TRY(start_tunnel_link(executor, std::move(*routed), options));
  auto tunnel = std::move(started);
  // Registered before the target is read, so lookups find the tunnel while the open is still under
  // way.
  registry->dongle_registry_set_tunnel(id, tunnel);
  // The inner coroutine gathers its early returns into one result. TAMRI_CO_TRY leaves just this
  // lambda, so the shutdown below runs for each of them.
  auto opened = co_await [&]() -> boost::asio::awaitable<OpenResult> {
    auto status = TAMRI_CO_TRY(co_await read_target_page(tunnel));
    if (status.target && status.target->page.present)
      co_return co_await check_target_state(tunnel, *status.target, status.core.boot_nonce);
    // No present target on the dongle: the peer query names the headset to open instead.
    auto headset = TAMRI_CO_TRY(co_await peer(id));
    co_return co_await take_open_ticket(tunnel, 0, headset);
  }();
  if (!opened) {
    co_await shut_down_tunnel(tunnel);
    co_return unexpected(opened.error());
  }
  auto lease = registry->peek_lease(id);
  // Nothing to take over if there is no lease, or if its tunnel is still open and so keeps its own
  // lease. A lease on a closed tunnel has lost its channel and must be taken again here.
  if (!lease || !lease->tunnel->is_closed()) co_return std::move(*opened);
  lease.reset();
  auto retaken = co_await retake_upgrade_lease(registry, id, tunnel);
  if (retaken) co_return std::move(*opened);
  // An update must not go on without its lease, so a link that opened correctly is given up too
  // and the whole open fails.
  TLOG_WARN("dongle: the update's lease was not taken again", display("error", retaken.error().text()));
  (void)co_await opened->link->close();
  co_await shut_down_tunnel(tunnel);
  co_return unexpected(TransportError::connect_failed("dongle tunnel: no new upgrade lease: " + retaken.error().text()));
}

// Reopens the headset on the tunnel that holds the lease. If the dongle still has the lease, the
// open is sent under it; if the lease went with the link, the headset must be back first and a new
// lease is begun after the open.
boost::asio::awaitable<OpenResult> le_reopen_road(std::shared_ptr<TunnelRegistry> registry,
                                                  dongle_protocol::DongleId id, std::shared_ptr<DongleTunnel> tunnel,
                                                  std::uint32_t lease_id) {
  const auto headset = tunnel->last_peer();
  if (!headset) co_return unexpected(TransportError::device_unreachable("dongle tunnel: no headset to open"));
  auto open_lock = registry->dongle_registry_get(id);
  auto held = co_await open_lock->lock();
  auto pair = TAMRI_CO_TRY(tunnel->ctrl_header_pair());
  auto page = TAMRI_CO_TRY(co_await read_lease_status(tunnel, pair));
  // State, lease id and owner must all match, otherwise the lease on the dongle is not the one in
  // the registry.
  if (page.state == 2 && page.lease_id == lease_id && page.owner == tunnel->owner) {
    auto core = TAMRI_CO_TRY(co_await read_core_status(tunnel));
    if (core.page.open_ticket == 0) co_return unexpected(TransportError::connect_failed("dongle tunnel: no OPEN ticket"));
    // The open ticket from the core page takes the session's place in the pair, and a zero ticket
    // has been refused above.
    OpenPlan plan{tunnel, BootPair{core.boot_nonce, core.page.open_ticket}, *headset, 2, lease_id};
    auto opened = co_await send_open(std::move(plan));
    if (opened) co_return std::move(*opened);
    auto error = std::move(opened.error().first);
    // Just the failed open is cleaned up. The tunnel stays, because the lease is still held on it
    // and a later open can use it again.
    co_await close_failed_open(tunnel, opened.error().second);
    co_return unexpected(std::move(error));
  }
  TLOG_INFO("dongle: the LE upgrade lease went with the headset's link", field("state", page.state));
  auto status = TAMRI_CO_TRY(co_await read_target_page(tunnel));
  // Another headset may be on the dongle by now, so presence alone is not enough and the address
  // is compared as well.
  if (!status.target || !status.target->page.present || !status.target->page.address ||
      *status.target->page.address != *headset)
    co_return unexpected(TransportError::device_unreachable("dongle tunnel: the headset is not back on the dongle yet"));
  auto opened = TAMRI_CO_TRY(co_await check_target_state(tunnel, *status.target, status.core.boot_nonce));
  auto retaken = co_await retake_upgrade_lease(registry, id, tunnel);
  if (retaken) co_return std::move(opened);
  TLOG_WARN("dongle: the update's lease was not taken again", display("error", retaken.error().text()));
  (void)co_await opened.link->close();
  co_return unexpected(TransportError::connect_failed("dongle tunnel: no new upgrade lease: " + retaken.error().text()));
}

}  // namespace

// Chooses the way to open. A lease on an open tunnel means that tunnel is used again, with route 2
// going through le_reopen_road; no lease, or one on a closed tunnel, needs a fresh tunnel.
boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> open_headset_tunnel(
    RouteOpener opener, PeerQuery peer, std::shared_ptr<TunnelRegistry> registry, TunnelOptions options,
    std::string device_id) {
  auto id = parse_dongle_device_id(device_id);
  if (!id) co_return unexpected(TransportError::transport("not a dongle route: " + device_id));
  auto lease = registry->peek_lease(*id);
  if (lease && !lease->tunnel->is_closed()) {
    auto tunnel = lease->tunnel;
    const auto lease_id = lease->lease_id;
    const auto route = lease->route;
    lease.reset();
    if (route != 2) co_return co_await take_open_ticket(tunnel, lease_id, std::nullopt);
    co_return co_await le_reopen_road(registry, *id, tunnel, lease_id);
  }
  // The copy would otherwise keep the closed tunnel, and with it possibly its route, alive during
  // the new open.
  lease.reset();
  co_return co_await fresh_road(std::move(opener), std::move(peer), std::move(registry), options, *id);
}

// ---- the dongle service's view ----

TargetRecord target_record(const CachedTarget& target, std::uint16_t capabilities) {
  // A cached page brings its own capabilities; the argument counts only for a dongle that does not
  // offer the page.
  if (const auto* view = std::get_if<TargetView>(&target)) return TargetRecord{view->page, view->capabilities};
  // The dongle does not offer the page: no headset target to show.
  return TargetRecord{dp::PageCheck::WrongPageForPayloadType, capabilities};
}

TunnelService::TunnelService(runtime::Executor executor, TunnelOptions options)
    : executor_(std::move(executor)), options_(options) {}

bool TunnelService::dongle_registry_contains(const dongle_protocol::DongleId& id) {
  return registry_->dongle_registry_contains(id);
}

// Passes 0 for the capabilities because the cache keeps them just together with a page.
std::optional<TargetRecord> TunnelService::dongle_registry_take(const dongle_protocol::DongleId& id) {
  auto target = registry_->dongle_registry_take(id);
  if (!target) return std::nullopt;
  return target_record(*target, 0);
}

std::shared_ptr<runtime::Mutex<>> TunnelService::dongle_registry_get(const dongle_protocol::DongleId& id) {
  return registry_->dongle_registry_get(id);
}

std::shared_ptr<TunnelChannel> TunnelService::dongle_registry_get_arc(const dongle_protocol::DongleId& id) {
  return registry_->dongle_registry_get_arc(id);
}

// A failed read still returns the cached target, and the outcome is dropped here. Empty means that
// there is no open tunnel or that no target is known.
boost::asio::awaitable<std::optional<TargetRecord>> TunnelService::refresh_dongle_target(
    const dongle_protocol::DongleId& id) {
  auto refreshed = co_await tunnel::refresh_dongle_target(registry_, id);
  if (!refreshed || !refreshed->target) co_return std::nullopt;
  co_return target_record(*refreshed->target, 0);
}

expected<std::shared_ptr<TunnelChannel>, TransportError> TunnelService::start_tunnel_link(std::unique_ptr<RoutedLink> link) {
  auto started = TAMRI_TRY(tunnel::start_tunnel_link(executor_, std::move(link), options_));
  return std::shared_ptr<TunnelChannel>(std::move(started));
}

// Reads the pages without taking the open lock and does not update the cache. A channel of another
// type is answered as closed.
boost::asio::awaitable<expected<TargetRecord, TransportError>> TunnelService::read_dongle_status(TunnelChannel& channel) {
  auto* tunnel = dynamic_cast<DongleTunnel*>(&channel);
  if (!tunnel) co_return unexpected(tunnel_closed_error());
  // shared_from_this keeps the tunnel alive across the read, so the channel has to be owned by a
  // shared_ptr already.
  auto status = TAMRI_CO_TRY(co_await tunnel::read_dongle_status(tunnel->shared_from_this()));
  if (status.target) co_return TargetRecord{status.target->page, status.target->capabilities};
  co_return target_record(NotOffered{}, status.core.page.capabilities);
}

boost::asio::awaitable<void> TunnelService::close_tunnel_link(std::shared_ptr<TunnelChannel> channel) {
  auto tunnel = std::dynamic_pointer_cast<DongleTunnel>(channel);
  // The cast made a second reference; this one is dropped so that it does not outlast the
  // shutdown.
  channel.reset();
  if (tunnel) co_await shut_down_tunnel(std::move(tunnel));
}

std::shared_ptr<session::LinkConnector> TunnelService::connector(RouteOpener opener, PeerQuery peer) {
  // The connector shares the service's registry, so leases and tunnels from its opens show up in
  // the service's lookups.
  return std::make_shared<DongleConnector>(std::move(opener), std::move(peer), registry_, options_);
}

}  // namespace tamri::dongle::tunnel
