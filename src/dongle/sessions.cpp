// Opening and closing a dongle's control session, the live-state callback that turns
// each published state into the dongle's live record, and the reconciliation of the
// attached dongles with a new device list.
#include <set>

#include <boost/asio/this_coro.hpp>

#include "dongle/service.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::sessions";
using logging::field;

// Built per opened session; holds the shared maps, not the service.
LiveStateCallback live_state_callback(DongleService& service, DongleId id, bool tunnel) {
  return [targets = service.targets, live = service.live, events = service.events, ready = service.live_ready, id,
          tunnel](const ControlState& state) {
    std::optional<TargetRecord> target;
    {
      std::lock_guard lock(targets->lock);
      if (auto it = targets->records.find(id); it != targets->records.end()) target = it->second;
    }
    DongleLive record = build_dongle_live(id, state, tunnel, target);
    {
      std::lock_guard lock(live->lock);
      live->records.insert_or_assign(id, record);
    }
    events->emit_dongle_event(event::Live{std::move(record)});
    if (tunnel) {
      std::lock_guard lock(ready->lock);
      ready->ids.insert(id);
    }
  };
}
}  // namespace

boost::asio::awaitable<void> close_control_session(std::shared_ptr<DongleService> service, DongleId id) {
  std::shared_ptr<ControlSession> session;
  {
    std::lock_guard lock(service->controls_lock);
    if (auto it = service->controls.find(id); it != service->controls.end()) {
      session = std::move(it->second);
      service->controls.erase(it);
    }
  }
  if (session) co_await session->close();
  {
    std::lock_guard lock(service->live->lock);
    service->live->records.erase(id);
  }
  {
    std::lock_guard lock(service->targets->lock);
    service->targets->records.erase(id);
  }
  {
    std::lock_guard lock(service->live_ready->lock);
    service->live_ready->ids.erase(id);
  }
  {
    std::lock_guard lock(service->routes_seen.lock);
    service->routes_seen.ids.erase(id);
    service->routes_seen.changes.erase(id);
  }
}

boost::asio::awaitable<void> open_control_session(std::shared_ptr<DongleService> service, DongleId id, bool tunnel) {
  co_await close_control_session(service, id);
  {
    std::lock_guard lock(service->control_opened_lock);
    service->control_opened.insert_or_assign(id, std::chrono::steady_clock::now());
  }
  auto backend = service->hid;
  if (service->upgrade_running()) co_return;
  const std::string device_id = format_bt_address(id);
  std::optional<expected<HidLink, LinkError>> opened;
  try {
    auto job = [backend, id] { return backend->open(id, LinkKind::Control); };
    auto result = co_await runtime::run_blocking(std::move(job));
    opened.emplace(std::move(result));
  } catch (const std::exception& e) {
    TLOG_WARN("dongle control open task failed", field("device_id", device_id), field("error", e.what()));
    co_return;
  }
  if (!*opened) {
    TLOG_WARN("dongle control collection did not open", field("device_id", device_id),
              field("error", dongle_hid::link_error_debug(opened->error())));
    co_return;
  }
  if (service->upgrade_running()) {
    TLOG_INFO("dongle update started; control session not started", field("device_id", device_id));
    co_return;  // the opened collection goes with `opened`
  }
  auto callback = live_state_callback(*service, id, tunnel);
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = start_control_session(std::move(**opened), service->timings, std::move(callback), executor);
  if (!started) {
    TLOG_WARN("dongle control thread did not start", field("device_id", device_id),
              field("error", started.error().message()));
    co_return;
  }
  TLOG_INFO("dongle control session started", field("device_id", device_id));
  std::shared_ptr<ControlSession> displaced;
  {
    std::lock_guard lock(service->controls_lock);
    auto& slot = service->controls[id];
    displaced = std::move(slot);
    slot = std::move(*started);
  }
  // A session opened meanwhile by another caller is closed, outside the lock, so that
  // two pumps never drive one collection and its callback stops writing the live map.
  if (displaced) co_await displaced->close();
}

Reconciliation reconcile_attached_dongles(DongleService& service, const std::vector<AttachedDongle>& list) {
  std::set<DongleId> listed;
  for (const auto& dongle : list) listed.insert(dongle.id);
  Reconciliation result;
  std::lock_guard lock(service.inventory_lock);
  auto& inventory = service.inventory;
  for (auto it = inventory.attached.begin(); it != inventory.attached.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    result.gone.push_back(it->first);
    inventory.checks.erase(it->first);
    it = inventory.attached.erase(it);
  }
  for (const auto& dongle : list) {
    auto it = inventory.attached.find(dongle.id);
    if (it == inventory.attached.end() || it->second.stale) result.fresh.push_back(dongle);
  }
  return result;
}

}  // namespace tamri::dongle
