// What commands hold to reach the running session: the client and its operations,
// and the interface through which a session opens a fresh link to its headset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "runtime/watch.h"
#include "session/commands.h"
#include "session/session_info.h"
#include "transport/headset_link.h"

namespace tamri::session {

struct SessionClient {
  CommandSender commands;
  runtime::WatchReceiver<SessionState> status;
  runtime::WatchReceiver<SessionInfo> device_state;

  SessionInfoPtr current_info() const;
};

using Outcome = tamri::expected<void, SessionError>;

// Sends one request and waits for the actor's answer (the actor applies the time-out).
boost::asio::awaitable<RequestAnswer> session_request(SessionClient& client, SessionRequest request);
boost::asio::awaitable<Outcome> request_ack(SessionClient& client, SessionRequest request);
// Marks the choice in the page at once, then asks the headset for the EQ set.
boost::asio::awaitable<Outcome> select_eq_set(SessionClient& client, std::uint8_t set);
// A reset request: the headset drops the link instead of answering. The drop counts
// as success only when the request had gone out to the headset before it.
boost::asio::awaitable<Outcome> request_expecting_reset(SessionClient& client, Bytes payload, std::uint32_t key);
// Sets the name-change-pending flag before a name-prefix request goes out.
boost::asio::awaitable<Outcome> mark_name_change_pending(SessionClient& client);
// Sends a local edit of the device state; NotConnected when the actor has ended.
boost::asio::awaitable<Outcome> edit_state(SessionClient& client, StateEdit edit);
SessionState read_refresh_outcome(const SessionClient& client);

// The feature gate: the current info when the headset lists the feature
// at the version or above; FirmwareUpdateRequired for a blocked gate.
tamri::expected<SessionInfoPtr, SessionError> session_with_feature(const SessionClient& client, std::uint8_t feature,
                                                                   std::uint8_t min_version);

// Opens a fresh link to the same headset (reconnects, post-reboot reconnects).
class LinkConnector {
 public:
  virtual ~LinkConnector() = default;
  virtual boost::asio::awaitable<tamri::expected<transport::OpenedLink, transport::TransportError>> open(
      std::string device_id, bool post_reboot) = 0;
};

// The connector of a Bluetooth session: opens a new link to the same address; the
// post-reboot flag changes nothing there. `open_link` is the transport's link opener.
using OpenLinkFn = std::function<boost::asio::awaitable<tamri::expected<transport::OpenedLink, transport::TransportError>>(
    std::string device_id)>;
std::shared_ptr<LinkConnector> reconnect_bluetooth(OpenLinkFn open_link);

}  // namespace tamri::session
