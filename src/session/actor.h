// The session actor: the one task of a device session. It alone owns the headset link,
// the request store, the device state and the session state, and talks to everything
// else through channels, so nothing in it is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "protocol/device_state.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "session/client.h"
#include "session/commands.h"
#include "session/handshake.h"
#include "session/request.h"
#include "session/writer.h"

namespace tamri::session {

struct AttachedLink {
  std::shared_ptr<transport::HeadsetLink> link;
  transport::IncomingReceiver incoming;
  runtime::Sender<WriterMessage> writer_input;
  runtime::TaskHandle<void> writer;
  std::uint64_t generation = 0;
};

using LinkTaskResult = std::optional<transport::OpenedLink>;
struct LinkTaskNone {};
struct LinkTaskReconnect {
  runtime::TaskHandle<LinkTaskResult> task;
};
struct LinkTaskPostReboot {
  std::uint64_t lease_id = 0;
  runtime::OneShotSender<std::optional<LeaseGrant>> reply;
  runtime::TaskHandle<LinkTaskResult> task;
};
using LinkTask = std::variant<LinkTaskNone, LinkTaskReconnect, LinkTaskPostReboot>;

// Everything start_session hands the actor.
struct ActorSetup {
  std::uint64_t session_id = 0;
  std::string device_id;
  std::string bt_name;
  SessionOptions options;
  std::shared_ptr<LinkConnector> connector;
  runtime::Receiver<SessionCommand> commands;
  runtime::WeakSender<SessionCommand> weak_commands;
  // Shared with the death watcher, which publishes Lost when the actor dies.
  std::shared_ptr<runtime::WatchSender<SessionState>> status_tx;
  runtime::WatchReceiver<SessionState> status_rx;
  runtime::WatchSender<SessionInfo> info_tx;
  runtime::WatchReceiver<SessionInfo> info_rx;
  runtime::BroadcastSender<protocol::DeviceUpdate> updates;
  HandshakeRunner handshake;  // empty: run_handshake
};

// The actor task; runs until the session ends (Closed or Lost) and then answers a
// pending Close.
boost::asio::awaitable<void> run_session_actor(ActorSetup setup, transport::OpenedLink first_link);

}  // namespace tamri::session
