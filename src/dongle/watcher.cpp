// The dongle watcher: one pass after another, each some time after the previous one
// ended, that attaches and detaches dongles, restarts ended control sessions and reads
// control targets again when the live state or the headset routes ask for it.
#include <boost/asio/this_coro.hpp>

#include "core/expected.h"
#include "dongle/service.h"
#include "core/debug_text.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kWatcherTarget = "tamri_app_lib::dongle::watcher";
constexpr std::string_view kSessionsTarget = "tamri_app_lib::dongle::sessions";
constexpr std::string_view kTargetsTarget = "tamri_app_lib::dongle::targets";
using logging::display;
using logging::field;
using logging::Level;

// Compares the present HID list with the known dongles and handles the departures before the
// arrivals. The HID guard is held until the stage returns, so the listing, the version reads and
// the session opens all happen under it.
boost::asio::awaitable<void> attach_detach_stage(std::shared_ptr<DongleService> service) {
  if (service->upgrade_running()) co_return;
  auto hid_guard = co_await service->hold_hid();
  // Asked a second time because waiting for the guard can suspend this coroutine, and an update
  // may have started meanwhile.
  if (service->upgrade_running()) co_return;
  const auto list = co_await refresh_hid_devices(service);
  const auto changes = reconcile_attached_dongles(*service, list);
  for (const auto& id : changes.gone) {
    const std::string text = format_bt_address(id);
    TAMRI_LOG(Level::Info, kWatcherTarget, "dongle detached", field("device_id", text));
    // The close is awaited before Detached is emitted, so a listener hears of the detachment only
    // after the session's close has been gone through.
    co_await close_control_session(service, id);
    service->events->emit_dongle_event(event::Detached{text});
  }
  for (const auto& entry : changes.fresh) {
    // The version is read first because the stored record, the log line and the Attached event all
    // carry it. A failed read gives an unknown version and the dongle is still attached.
    const DongleVersion version = co_await attach_version(service, entry.id);
    Dongle record = service->state().record_attached(entry, version);
    TAMRI_LOG(Level::Info, kWatcherTarget, "dongle attached", field("device_id", record.device_id),
              display("product", debug_optional_quoted(entry.product)), display("firmware", debug_text(version)));
    service->events->emit_dongle_event(event::Attached{std::move(record)});
    if (entry.control) co_await open_control_session(service, entry.id, entry.tunnel);
  }
}

// A control session that has ended (or never started) is opened again, no sooner than the
// restart spacing after its last open.
bool restart_due(DongleService& service, const dongle_protocol::DongleId& id) {
  if (!service.state().control_due(id)) return false;
  const auto opened = service.state().control_opened_at(id);
  // A dongle with no recorded open time is due at once. With a spacing of 5 s, one opened 3 s ago
  // waits for a later pass and one opened exactly 5 s ago is due.
  return !opened || std::chrono::steady_clock::now() - *opened >= service.restart_spacing;
}

boost::asio::awaitable<void> restart_stage(std::shared_ptr<DongleService> service) {
  const auto controlled = service->state().controlled_dongles();
  if (!controlled) co_return;
  for (const auto& [id, tunnel] : *controlled) {
    if (!restart_due(*service, id)) continue;
    TAMRI_LOG(Level::Info, kSessionsTarget, "restarting the dongle control session",
              field("device_id", format_bt_address(id)));
    co_await open_control_session(service, id, tunnel);
  }
}

// Through a live tunnel that another user keeps open, or a temporary one.
boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_target_without_route(
    std::shared_ptr<DongleService> service, dongle_protocol::DongleId id) {
  using transport::TransportError;
  auto& tunnels = *service->tunnels;
  auto open_lock = tunnels.dongle_registry_get(id);
  // The lock is taken before looking for a live tunnel and kept until this coroutine returns, so
  // two readers that take it cannot both find no tunnel and open the same collection.
  auto held = co_await open_lock->lock();
  if (auto live = tunnels.dongle_registry_get_arc(id)) {
    co_return co_await tunnels.read_dongle_status(*live);
  }
  const auto connect_failed = [](const LinkError& error) {
    return TransportError::connect_failed(dongle_hid::link_error_debug(error));
  };
  if (service->upgrade_running()) co_return unexpected(connect_failed(LinkError{LinkError::Kind::Io, "dongle update running"}));
  auto backend = service->hid;
  // A placeholder failure, since the result is assigned inside the try block; either the open or
  // the handler below replaces it.
  expected<HidLink, LinkError> opened = unexpected(LinkError{LinkError::Kind::Disconnected, {}});
  try {
    // The job captures the backend pointer and the id by value, so the blocking work does not
    // depend on this coroutine's variables and keeps the backend alive.
    auto job = [backend, id] { return backend->open(id, LinkKind::Tunnel); };
    opened = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    opened = unexpected(LinkError{LinkError::Kind::Io, e.what()});
  }
  if (!opened) co_return unexpected(connect_failed(opened.error()));
  // An update that started while the collection opened gets no tunnel traffic: the
  // collection closes again unused. (One that starts later waits for this read to end:
  // the open lock is held until the tunnel is closed.)
  if (service->upgrade_running()) co_return unexpected(connect_failed(LinkError{LinkError::Kind::Io, "dongle update running"}));
  auto routed = service->register_dongle_route(id, std::move(*opened), /*headset=*/false);
  auto tunnel = TAMRI_CO_TRY(tunnels.start_tunnel_link(std::move(routed)));
  auto result = co_await tunnels.read_dongle_status(*tunnel);
  auto started = std::move(tunnel);
  // The read result is not examined before this, so the temporary tunnel is closed after a failed
  // read as well as after a good one.
  co_await tunnels.close_tunnel_link(started);
  co_return result;
}

boost::asio::awaitable<void> target_stage(std::shared_ptr<DongleService> service) {
  if (service->upgrade_running()) co_return;
  for (const auto& id : service->state().targets_due()) {
    // The dongle is looked up afresh for each id, because earlier rounds of this loop suspend and
    // the dongle may have gone or lost its tunnel since the list was taken.
    auto live = service->find_dongle(id);
    if (!live || !live->tunnel) continue;
    std::optional<TargetRecord> target;
    // With an open route, a target already held by the registry is taken; otherwise a refresh is
    // requested through that route. Without a route, the read needs a live or temporary tunnel of
    // its own. A dongle that yields no target is skipped and the loop goes on with the next one.
    if (service->dongle_route_open(id)) {
      if (service->tunnels->dongle_registry_contains(id))
        target = service->tunnels->dongle_registry_take(id);
      else
        target = co_await service->tunnels->refresh_dongle_target(id);
      if (!target) continue;
    } else {
      auto read = co_await read_target_without_route(service, id);
      if (!read) {
        TAMRI_LOG(Level::Debug, kTargetsTarget, "dongle target not read", field("device_id", format_bt_address(id)),
                  field("error", transport::transport_error_text(read.error())));
        continue;
      }
      target = std::move(*read);
    }
    build_control_target(*service, id, std::move(*target));
  }
}

}  // namespace

// Listing runs through run_blocking so that it does not hold up the executor. An exception becomes
// an empty list, which the caller cannot tell from a listing that found no dongles.
boost::asio::awaitable<std::vector<AttachedDongle>> refresh_hid_devices(std::shared_ptr<DongleService> service) {
  auto backend = service->hid;
  try {
    auto job = [backend] { return backend->list_dongles(); };
    auto listed = co_await runtime::run_blocking(std::move(job));
    co_return listed;
  } catch (const std::exception&) {
    co_return std::vector<AttachedDongle>{};
  }
}

// Keeps only the major and minor numbers of the readback. A failure was already logged by
// query_dongle_version, so it is turned into the unknown version here without another log line.
boost::asio::awaitable<DongleVersion> attach_version(std::shared_ptr<DongleService> service,
                                                     dongle_protocol::DongleId id) {
  auto opener = service->hid->dfu_opener();
  const auto wait = service->version_wait;
  auto read = co_await query_dongle_version(opener, id, wait);
  if (!read) co_return DongleVersion::unknown();
  co_return DongleVersion::version(read->major, read->minor);
}

// The stages run strictly one after another, so the restart and target stages work on the state
// that attaching and detaching has just left.
boost::asio::awaitable<void> watcher_pass(std::shared_ptr<DongleService> service) {
  co_await attach_detach_stage(service);
  co_await restart_stage(service);
  co_await target_stage(service);
}

// The loop has no exit of its own and runs until its coroutine is cancelled or a pass throws.
// Sleeping after the awaited pass means that passes never overlap, however long one takes.
boost::asio::awaitable<void> watch_dongles(std::shared_ptr<DongleService> service) {
  for (;;) {
    co_await watcher_pass(service);
    co_await runtime::sleep_for(service->pass_spacing);
  }
}

}  // namespace tamri::dongle
