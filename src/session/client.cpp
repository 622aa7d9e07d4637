// The session client's operations: each one message on the actor's command channel.
#include "session/client.h"

#include <atomic>

#include "core/expected.h"
#include "protocol/encoders.h"
#include "protocol/features.h"

namespace tamri::session {

// Operations become messages on the actor's command channel, while reads take the watches that the
// client holds. A request carries a one-shot sender, so its coroutine suspends until the actor
// answers or lets the sender go; a state edit returns as soon as the channel has taken it. Both
// kinds share one channel, so an edit awaited before a request is queued ahead of it. The feature
// gate decides from the watched info alone, without a message.
SessionInfoPtr SessionClient::current_info() const { return device_state.borrow(); }

namespace {

// Sends a Request and waits for its answer; `sent` (when given) is set by the actor
// once the request has been handed to the link.
boost::asio::awaitable<RequestAnswer> send_request(SessionClient& client, SessionRequest request,
                                                   std::shared_ptr<std::atomic<bool>> sent) {
  auto tx_rx_ = runtime::oneshot<RequestAnswer>();
  auto tx = std::move(tx_rx_.first);
  auto rx = std::move(tx_rx_.second);
  SessionCommand message{command::Request{std::move(request), ClientReply{std::move(tx), std::move(sent)}}};
  auto delivered = co_await client.commands.send(std::move(message));
  // Nothing was queued, so no answer can come; waiting on rx would serve no purpose.
  if (!delivered) co_return tamri::unexpected(SessionError::not_connected());
  auto answer = co_await rx.recv();
  // An empty receive means the reply sender went away unused. Callers see the same error as for a
  // failed send.
  if (!answer) co_return tamri::unexpected(SessionError::not_connected());
  co_return std::move(*answer);
}

}  // namespace

// Passes no sent flag, so mark_sent on this reply does nothing.
boost::asio::awaitable<RequestAnswer> session_request(SessionClient& client, SessionRequest request) {
  co_return co_await send_request(client, std::move(request), nullptr);
}

// Drops the answer packet on success; an error from the actor goes to the caller unchanged.
boost::asio::awaitable<Outcome> request_ack(SessionClient& client, SessionRequest request) {
  TAMRI_CO_TRY(co_await session_request(client, std::move(request)));
  co_return Outcome{};
}

// Success means only that the edit was queued, not that the actor has applied it: the message has
// no reply sender to wait on.
boost::asio::awaitable<Outcome> edit_state(SessionClient& client, StateEdit edit) {
  SessionCommand message{command::EditState{std::move(edit)}};
  auto delivered = co_await client.commands.send(std::move(message));
  if (!delivered) co_return tamri::unexpected(SessionError::not_connected());
  co_return Outcome{};
}

tamri::expected<SessionInfoPtr, SessionError> session_with_feature(const SessionClient& client, std::uint8_t feature,
                                                                   std::uint8_t min_version) {
  SessionInfoPtr info = client.current_info();
  if (!info) return tamri::unexpected(SessionError::not_connected());
  // Tested before the feature list, so a headset that is both blocked and without the feature
  // reports the firmware update.
  if (info->firmware_gate && info->firmware_gate->blocked)
    return tamri::unexpected(SessionError::firmware_update_required());
  auto version = protocol::feature_version(info->state.info.features, feature);
  // An unlisted feature and one listed too low give the same error: with min_version 2, a listed
  // version 1 fails and 2 passes.
  if (!version || *version < min_version) return tamri::unexpected(SessionError::feature_not_supported());
  return info;
}

boost::asio::awaitable<Outcome> select_eq_set(SessionClient& client, std::uint8_t set) {
  TAMRI_CO_TRY(session_with_feature(client, protocol::feature::kMusicProcessing, 1));
  const StateEdit selection{SelectEqSet{set}};
  TAMRI_CO_TRY(co_await edit_state(client, selection));
  auto request = SessionRequest::user(protocol::encode_select_eq_set(set), CoalesceClass::EqSetSelection);
  co_return co_await request_ack(client, std::move(request));
}

boost::asio::awaitable<Outcome> request_expecting_reset(SessionClient& client, Bytes payload, std::uint32_t key) {
  auto request = SessionRequest::expecting_reset(protocol::GaiaPacket{key_vendor(key), key_command(key), std::move(payload)});
  // Shared with the reply the actor holds, so the flag can still be read here after the actor has
  // let its copy go.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto answer = co_await send_request(client, std::move(request), sent);
  if (answer) co_return Outcome{};
  auto kind = answer.error().kind;
  // The headset resets instead of answering, but only a request that reached it can
  // have caused the drop: one refused, still queued or never delivered did not.
  if ((kind == SessionError::Kind::NotConnected || kind == SessionError::Kind::LinkLost) && sent->load())
    co_return Outcome{};
  // A NotConnected with the flag still false ends here, and so does a rejection, even of a request
  // that was sent.
  co_return tamri::unexpected(answer.error());
}

boost::asio::awaitable<Outcome> mark_name_change_pending(SessionClient& client) {
  co_return co_await edit_state(client, MarkNameChangePending());
}

namespace {
class BluetoothConnector final : public LinkConnector {
 public:
  explicit BluetoothConnector(OpenLinkFn open_link) : open_link_(std::move(open_link)) {}
  boost::asio::awaitable<tamri::expected<transport::OpenedLink, transport::TransportError>> open(
      std::string device_id, bool) override {
    co_return co_await open_link_(std::move(device_id));
  }

 private:
  OpenLinkFn open_link_;
};
}  // namespace

std::shared_ptr<LinkConnector> reconnect_bluetooth(OpenLinkFn open_link) {
  return std::make_shared<BluetoothConnector>(std::move(open_link));
}

SessionState read_refresh_outcome(const SessionClient& client) { return *client.status.borrow(); }

}  // namespace tamri::session
