// Starting, stopping and finding the current session.
#include "session/manager.h"

#include "logging/log.h"
#include "runtime/oneshot.h"
#include "runtime/timer.h"
#include "session/actor.h"
#include "session/session_info.h"
#include "session/session_status.h"

namespace tamri::session {
namespace {

constexpr const char* kLogTarget = "tamri_app_lib::session";

// The last word on a session's status: whatever way its actor ended, the watch must not
// keep a live state (Ready, say) for a session that is gone, or the page would go on
// showing it.
void publish_end(runtime::WatchSender<SessionState>& status) {
  if (!status.borrow()->is_final()) status.send(SessionState::lost(lost_reason::kInternal, false));
}

// Waits for the actor's end; publishes Lost "internal" when it died or ended without a
// final state. When this watcher is itself aborted (the last resort of stop_session, for
// an actor that did not even unwind at its abort) it takes the actor down with it and
// publishes the end.
boost::asio::awaitable<void> watch_actor_death(runtime::TaskHandle<void> actor,
                                               std::shared_ptr<runtime::WatchSender<SessionState>> status) {
  struct AbortActorOnUnwind {
    runtime::TaskHandle<void>& actor;
    runtime::WatchSender<SessionState>& status;
    bool armed = true;
    ~AbortActorOnUnwind() {
      if (!armed) return;
      actor.abort();
      publish_end(status);
    }
  } guard{actor, *status};
  auto outcome = co_await actor.join();
  guard.armed = false;
  // An actor aborted by a stop that gave up on it was logged by that stop.
  if (!outcome && !outcome.error().cancelled())
    TLOG_ERROR("device session actor died", logging::display("error", join_error_text(outcome.error())));
  publish_end(*status);
}

}  // namespace

SessionHandle start_session(const runtime::Executor& executor, std::uint64_t session_id, std::string device_id,
                            std::string bt_name, transport::OpenedLink link, std::shared_ptr<LinkConnector> connector,
                            SessionOptions options, HandshakeRunner handshake) {
  auto [command_tx, command_rx] = runtime::channel<SessionCommand>(kCommandChannelCapacity);
  auto [status_tx, status_rx] = runtime::watch<SessionState>(SessionState::handshaking());
  auto [info_tx, info_rx] = runtime::watch<SessionInfo>(
      build_session_info(session_id, device_id, bt_name, protocol::DeviceState{}, false));
  auto [updates_tx, updates_rx] = runtime::broadcast<protocol::DeviceUpdate>(kUpdateBroadcastCapacity);
  { auto drop = std::move(updates_rx); }  // nobody hears updates before a forwarder subscribes

  auto shared_status = std::make_shared<runtime::WatchSender<SessionState>>(std::move(status_tx));
  ActorSetup setup{session_id,
                   device_id,
                   std::move(bt_name),
                   options,
                   std::move(connector),
                   std::move(command_rx),
                   command_tx.downgrade(),
                   shared_status,
                   status_rx,
                   std::move(info_tx),
                   info_rx,
                   updates_tx,
                   std::move(handshake)};
  auto actor = runtime::spawn(executor, run_session_actor(std::move(setup), std::move(link)));
  auto abort_actor = actor.abort_handle();
  auto watcher = runtime::spawn(executor, watch_actor_death(std::move(actor), std::move(shared_status)));
  return SessionHandle{std::move(device_id), std::move(command_tx), std::move(status_rx), std::move(info_rx),
                       std::move(updates_tx), std::move(watcher), session_id, std::move(abort_actor)};
}

boost::asio::awaitable<void> stop_session(SessionHandle handle, std::chrono::nanoseconds wait) {
  const auto limit = std::chrono::duration_cast<runtime::Duration>(wait);
  {
    auto tx_rx_ = runtime::oneshot<std::monostate>();
    auto tx = std::move(tx_rx_.first);
    auto rx = std::move(tx_rx_.second);
    // The send itself is bounded too: a full channel must not hold the caller.
    SessionCommand close{command::Close{std::move(tx)}};
    auto sent = co_await runtime::timeout(limit, handle.commands.send(std::move(close)));
    if (sent && *sent) {
      auto deadline = runtime::Clock::now() + limit;
      (void)co_await rx.recv_until(deadline);
    }
  }
  auto finished = co_await runtime::timeout(limit, handle.watcher.join());
  if (finished) co_return;
  TLOG_WARN("session did not stop in time; aborting it");
  // The actor unwinds at its current wait and lets go of its link; the stop returns once it
  // has, so that whoever stopped the session finds the link's route free. Only an actor
  // that does not even unwind is left behind, with its watcher.
  handle.actor.abort();
  if (!co_await runtime::timeout(limit, handle.watcher.join())) {
    TLOG_ERROR("session did not end after its abort");
    handle.watcher.abort();
  }
}

bool session_is_closed(const SessionHandle& handle) {
  if (handle.watcher.valid() && handle.watcher.is_finished()) return true;
  auto state = handle.status.borrow();
  return (state->kind == SessionState::Kind::Lost) || (state->kind == SessionState::Kind::Closed);
}

boost::asio::awaitable<tamri::expected<SessionInfoPtr, SessionError>> wait_session_ready(
    runtime::WatchReceiver<SessionState> status, runtime::WatchReceiver<SessionInfo> device_state) {
  for (;;) {
    auto state = status.borrow_and_update();
    if (state->kind == SessionState::Kind::Ready) co_return device_state.borrow();
    if (state->kind == SessionState::Kind::Closed) co_return tamri::unexpected(SessionError::not_connected());
    if (state->kind == SessionState::Kind::Lost) {
      const std::string& reason = state->reason;
      if (reason == lost_reason::kLinkUnstable) co_return tamri::unexpected(SessionError::link_unstable());
      if (reason == lost_reason::kHandshakeFailed) co_return tamri::unexpected(SessionError::handshake_failed());
      co_return tamri::unexpected(SessionError::link_lost());
    }
    if (!co_await status.changed()) co_return tamri::unexpected(SessionError::not_connected());
  }
}

boost::asio::awaitable<std::optional<SessionHandle>> SessionManager::replace_current(SessionHandle handle) {
  auto guard = co_await current_.lock();
  std::optional<SessionHandle> previous = std::move(*guard);
  guard->emplace(std::move(handle));
  co_return previous;
}

boost::asio::awaitable<std::optional<SessionHandle>> SessionManager::take_current_session() {
  auto guard = co_await current_.lock();
  std::optional<SessionHandle> taken = std::move(*guard);
  guard->reset();
  co_return taken;
}

boost::asio::awaitable<std::optional<SessionHandle>> SessionManager::take_session_if(std::uint64_t session_id) {
  auto guard = co_await current_.lock();
  if (!*guard || (*guard)->session_id != session_id) co_return std::nullopt;
  std::optional<SessionHandle> taken = std::move(*guard);
  guard->reset();
  co_return taken;
}

boost::asio::awaitable<bool> SessionManager::holds_session(std::uint64_t session_id) {
  auto guard = co_await current_.lock();
  co_return *guard && (*guard)->session_id == session_id;
}

boost::asio::awaitable<std::optional<SessionClient>> SessionManager::session_client() {
  auto guard = co_await current_.lock();
  if (!*guard || session_is_closed(**guard)) co_return std::nullopt;
  const SessionHandle& h = **guard;
  co_return SessionClient{h.commands, h.status, h.device_state};
}

boost::asio::awaitable<tamri::expected<SessionInfoPtr, SessionError>> SessionManager::current_device_state() {
  auto guard = co_await current_.lock();
  if (!*guard || session_is_closed(**guard)) co_return tamri::unexpected(SessionError::not_connected());
  co_return (*guard)->device_state.borrow();
}

}  // namespace tamri::session
