// Opening and closing a dongle's control session, the live-state callback that turns
// each published state into the dongle's live record, and the reconciliation of the
// attached dongles with a new device list.
#include <boost/asio/this_coro.hpp>

#include "dongle/service.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::sessions";
using logging::field;

// Built per opened session; holds the service's state weakly, not the service (the state
// holds the session).
LiveStateCallback live_state_callback(DongleService& service, dongle_protocol::DongleId id, bool tunnel) {
  return [weak = service.state_handle(), events = service.events, id, tunnel](const ControlState& state) {
    auto kept = weak.lock();
    if (!kept) return;
    DongleLive record = build_dongle_live(id, state, tunnel, kept->target(id));
    kept->record_live(id, record);
    events->emit_dongle_event(event::Live{std::move(record)});
    if (tunnel) kept->mark_live_ready(id);
  };
}
}  // namespace

boost::asio::awaitable<void> close_control_session(std::shared_ptr<DongleService> service,
                                                   dongle_protocol::DongleId id) {
  auto session = service->state().take_control(id);
  if (session) {
    co_await session->close();
  }
  service->state().forget_live(id);
}

boost::asio::awaitable<void> open_control_session(std::shared_ptr<DongleService> service, dongle_protocol::DongleId id,
                                                  bool tunnel) {
  co_await close_control_session(service, id);
  service->state().note_control_opened(id);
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
  // A session opened meanwhile by another caller is closed, outside the lock, so that
  // two pumps never drive one collection and its callback stops writing the live map.
  if (auto displaced = service->state().put_control(id, std::move(*started))) {
    co_await displaced->close();
  }
}

Reconciliation reconcile_attached_dongles(DongleService& service, const std::vector<AttachedDongle>& list) {
  return service.state().reconcile(list);
}

}  // namespace tamri::dongle
