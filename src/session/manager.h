// The session layer's face towards the commands: the manager of the one current
// session, starting and stopping sessions, and the clients and state readers the
// commands use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/device_state.h"
#include "runtime/broadcast.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "session/client.h"
#include "session/commands.h"
#include "session/handshake.h"
#include "transport/headset_link.h"

namespace tamri::session {

struct SessionHandle {
  std::string device_id;
  CommandSender commands;
  runtime::WatchReceiver<SessionState> status;
  runtime::WatchReceiver<SessionInfo> device_state;
  runtime::BroadcastSender<protocol::DeviceUpdate> updates;
  runtime::TaskHandle<void> watcher;
  std::uint64_t session_id = 0;
  // The actor itself, for a stop that gives up on it: the watcher above sees it end.
  runtime::AbortHandle actor;
};

// Creates the session's channels, spawns its actor and the death watcher.
SessionHandle start_session(const runtime::Executor& executor, std::uint64_t session_id, std::string device_id,
                            std::string bt_name, transport::OpenedLink link, std::shared_ptr<LinkConnector> connector,
                            SessionOptions options, HandshakeRunner handshake = {});

// Closes the session and waits for its actor, each wait at most `wait`; an actor that
// does not stop in time is aborted, so no stale actor keeps the link.
boost::asio::awaitable<void> stop_session(SessionHandle handle, std::chrono::nanoseconds wait);

bool session_is_closed(const SessionHandle& handle);

// Waits until the session is ready (its info) or has ended (the matching error).
boost::asio::awaitable<tamri::expected<SessionInfoPtr, SessionError>> wait_session_ready(
    runtime::WatchReceiver<SessionState> status, runtime::WatchReceiver<SessionInfo> device_state);

// The managed state "sessions": the one current session. Its lock is held only to
// read or swap the slot, never across a wait on the session.
class SessionManager {
 public:
  // Puts a new current session in place; the previous handle (if any) comes back.
  boost::asio::awaitable<std::optional<SessionHandle>> replace_current(SessionHandle handle);
  boost::asio::awaitable<std::optional<SessionHandle>> take_current_session();
  // Takes the current session out only when it is the one with this id.
  boost::asio::awaitable<std::optional<SessionHandle>> take_session_if(std::uint64_t session_id);
  // Whether the session with this id is the current one.
  boost::asio::awaitable<bool> holds_session(std::uint64_t session_id);
  // None when there is no session or it is gone.
  boost::asio::awaitable<std::optional<SessionClient>> session_client();
  boost::asio::awaitable<tamri::expected<SessionInfoPtr, SessionError>> current_device_state();

 private:
  runtime::Mutex<std::optional<SessionHandle>> current_;
};

}  // namespace tamri::session
