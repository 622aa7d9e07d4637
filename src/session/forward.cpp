// The state forwarder task.
#include "session/forward.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "runtime/notify.h"
#include "session/session_info.h"

namespace tamri::session {
namespace {

// Turns a session's watches and update broadcast into page events from a single loop. Three helper
// tasks wait on the sources and signal one shared wake; the loop then polls status first, updates
// second and info last, handles one item and starts over, so a status change overtakes queued
// updates. A cache of what the last snapshot carried beside the device state decides whether an
// info change deserves a new one. The loop ends on Lost or Closed, or once the status watch or the
// broadcast closes.
constexpr const char* kLogTarget = "tamri_app_lib::session::forward";

// A payload that could not be built and an event that could not be sent both end as a warning, so
// neither stops the forwarder.
void emit(EventSink& sink, const char* event, tamri::expected<std::string, std::string> payload) {
  if (!payload) {
    TLOG_WARN("could not emit an event to the webview", logging::field("event", event),
              logging::display("error", payload.error()));
    return;
  }
  auto sent = sink.emit(event, std::move(*payload));
  if (!sent)
    TLOG_WARN("could not emit an event to the webview", logging::field("event", event),
              logging::display("error", sent.error()));
}

// The JSON library throws when a string is not valid UTF-8; the catch turns that into an error
// text for emit.
tamri::expected<std::string, std::string> dump(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return tamri::unexpected(std::string(e.what()));
  }
}

// What a snapshot carries beside the device state; a change of it alone is worth one.
struct SnapshotCache {
  std::optional<protocol::FirmwareGate> gate;
  std::optional<std::string> model;
  bool live_polling = false;

  static SnapshotCache of(const SessionInfo& info) { return {info.firmware_gate, info.model, info.live_polling}; }
  bool operator==(const SnapshotCache&) const = default;
};

// Wakes the forwarder whenever one of its sources may have something; the forwarder
// itself reads the sources in its fixed order, so nothing is taken here.
template <class Receiver>
boost::asio::awaitable<void> signal_watch(Receiver watch, runtime::Notify wake, std::shared_ptr<bool> closed) {
  for (;;) {
    auto changed = co_await watch.changed();
    // Set before the notify, so the loop finds the flag already true when this wake reaches it.
    if (!changed) *closed = true;
    wake.notify_one();
    if (!changed) co_return;
  }
}

boost::asio::awaitable<void> signal_broadcast(runtime::BroadcastReceiver<protocol::DeviceUpdate> updates,
                                              runtime::Notify wake) {
  for (;;) {
    auto r = co_await updates.recv();
    wake.notify_one();
    // A lag error keeps the helper running, since later updates can still arrive; only closure
    // ends it.
    if (!r && r.error().closed()) co_return;
  }
}

struct Forwarder {
  std::shared_ptr<EventSink> sink;
  std::uint64_t session_id;
  std::string device_id;
  runtime::WatchReceiver<SessionState> status;
  runtime::WatchReceiver<SessionInfo> info;
  runtime::BroadcastReceiver<protocol::DeviceUpdate> updates;
  SnapshotCache cache;

  void send_status(const SessionState& state) {
    emit(*sink, kStatusEvent, session_status_text(session_id, device_id, state));
  }
  void send_snapshot() {
    auto current = info.borrow();
    // Refreshed for each snapshot, whatever triggered it, so the info branch does not send the
    // same fields a second time.
    cache = SnapshotCache::of(*current);
    emit(*sink, kSnapshotEvent, session_info_json(*current));
  }

  boost::asio::awaitable<void> run(SessionState initial) {
    auto executor = co_await boost::asio::this_coro::executor;
    send_status(initial);
    if (initial.kind == SessionState::Kind::Ready) send_snapshot();
    // A session that is already over gets its status event and no helper tasks.
    if ((initial.kind == SessionState::Kind::Lost) || (initial.kind == SessionState::Kind::Closed)) co_return;

    runtime::Notify wake;
    auto status_closed = std::make_shared<bool>(false);
    auto info_closed = std::make_shared<bool>(false);
    auto helpers = std::array{
        runtime::spawn(executor, signal_watch(status, wake, status_closed)),
        runtime::spawn(executor, signal_watch(info, wake, info_closed)),
        runtime::spawn(executor, signal_broadcast(updates, wake)),
    };
    // Runs on each co_return below and also when the coroutine itself is destroyed, so the helpers
    // do not outlive the loop. Declared after the array it refers to, hence destroyed before it.
    struct AbortHelpers {
      decltype(helpers)& h;
      ~AbortHelpers() {
        for (auto& t : h) t.abort();
      }
    } abort_helpers{helpers};

    bool info_open = true;
    for (;;) {
      if (status.has_changed()) {
        auto state = *status.borrow_and_update();
        send_status(state);
        if (state.kind == SessionState::Kind::Ready) send_snapshot();
        if ((state.kind == SessionState::Kind::Lost) || (state.kind == SessionState::Kind::Closed)) co_return;
        continue;
      }
      // Tested after has_changed, so a last state published before the closure is sent first.
      if (*status_closed) co_return;
      auto update = updates.try_recv();
      if (update) {
        emit(*sink, kUpdateEvent, dump(protocol::device_update_json(*update)));
        continue;
      }
      if (update.error().lagged()) {
        TLOG_WARN("device update stream lagged; resending snapshot", logging::field("skipped", update.error().skipped));
        // The skipped updates cannot be read any more, so the page gets the whole state in their
        // place.
        send_snapshot();
        continue;
      }
      if (update.error().closed()) co_return;
      if (info_open && info.has_changed()) {
        // Marks the value as seen even when nothing is sent; otherwise has_changed would stay true
        // and the loop would never reach its wait.
        auto current = info.borrow_and_update();
        // A change of the device state alone sends no snapshot here. During the handshake nothing
        // is sent either, as the change to Ready brings a snapshot of its own.
        if (!(status.borrow()->kind == SessionState::Kind::Handshaking) && !(SnapshotCache::of(*current) == cache))
          send_snapshot();
        continue;
      }
      // Closure of the info watch only switches this source off; status and updates go on.
      if (info_open && *info_closed) info_open = false;
      // Reached only after a pass that found nothing to handle, as each handled item goes back to
      // the top.
      co_await wake.wait();
    }
  }
};

}  // namespace

std::string session_status_text(std::uint64_t session_id, const std::string& device_id, const SessionState& state) {
  return session_status_json(SessionStatus{session_id, device_id, state}).dump();
}

void emit_session_status(EventSink& sink, std::uint64_t session_id, const std::string& device_id,
                         const SessionState& state) {
  emit(sink, kStatusEvent, session_status_text(session_id, device_id, state));
}

runtime::TaskHandle<void> spawn_state_forwarder(const runtime::Executor& executor, std::shared_ptr<EventSink> sink,
                                                const SessionHandle& handle) {
  // Subscribes in this call rather than in the task, so updates published before the task first
  // runs are not missed.
  Forwarder forwarder{std::move(sink),      handle.session_id, handle.device_id,
                      handle.status,        handle.device_state, handle.updates.subscribe(), {}};
  // Marks the starting state as seen; run sends it from its argument, and the loop would otherwise
  // send it twice.
  auto initial = *forwarder.status.borrow_and_update();
  forwarder.cache = SnapshotCache::of(*forwarder.info.borrow_and_update());
  // The forwarder is a parameter, not a capture, so it lives in the coroutine frame; captures
  // would be gone with the temporary lambda.
  return runtime::spawn(executor, [](Forwarder f, SessionState initial) -> boost::asio::awaitable<void> {
    co_await f.run(std::move(initial));
  }(std::move(forwarder), std::move(initial)));
}

}  // namespace tamri::session
