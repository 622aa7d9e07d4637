// The messages of a session actor's command channel and the replies they carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "protocol/device_state.h"
#include "protocol/gaia.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "session/request.h"
#include "session/session_error.h"
#include "session/session_options.h"
#include "session/session_status.h"
#include "runtime/task.h"
#include "transport/headset_link.h"

namespace tamri::session {

using Bytes = std::vector<std::uint8_t>;
using RequestAnswer = tamri::expected<protocol::GaiaPacket, SessionError>;

// Where a request's answer goes. `sent`, when a client asks for it, is set once the
// request has been handed to the link (a reset request needs to know that).
struct ClientReply {
  runtime::OneShotSender<RequestAnswer> tx;
  std::shared_ptr<std::atomic<bool>> sent;

  void answer(RequestAnswer value) { tx.send(std::move(value)); }
  void mark_sent() {
    if (sent) sent->store(true);
  }
};

// A local edit of the device state that a command asks for beside its own request.
struct SelectEqSet { std::uint8_t set = 0; };
struct MarkNameChangePending {};
struct ClearAuracastScan {};
struct AuracastJoined { protocol::AuracastSource source; };
struct ClearAuracastError {};
using StateEdit = std::variant<SelectEqSet, MarkNameChangePending, ClearAuracastScan, AuracastJoined, ClearAuracastError>;

// The actor's answer to a firmware-update lease request.
struct LeaseGrant {
  std::optional<std::size_t> max_payload;
  runtime::Receiver<Bytes> incoming;  // bounded, 256 places
  std::uint64_t lease_id = 0;
  std::shared_ptr<transport::UpgradeStream> upgrade_stream;
};

using LeaseAnswer = tamri::expected<LeaseGrant, SessionError>;
using LeaseSendAnswer = tamri::expected<void, transport::TransportError>;

namespace command {
struct Request {
  SessionRequest request;
  std::optional<ClientReply> reply;
};
struct EditState { StateEdit edit; };
struct SetLivePolling { bool enabled = false; };
struct BeginLease { runtime::OneShotSender<LeaseAnswer> reply; };
struct LeaseSend {
  std::uint64_t lease_id = 0;
  Bytes bytes;
  runtime::OneShotSender<LeaseSendAnswer> reply;
};
struct EndLease { std::uint64_t lease_id = 0; };
struct PostRebootReconnect {
  std::uint64_t lease_id = 0;
  runtime::OneShotSender<std::optional<LeaseGrant>> reply;
};
struct Close { runtime::OneShotSender<std::monostate> reply; };
}  // namespace command

using SessionCommand = std::variant<command::Request, command::EditState, command::SetLivePolling,
                                    command::BeginLease, command::LeaseSend, command::EndLease,
                                    command::PostRebootReconnect, command::Close>;

inline constexpr std::size_t kCommandChannelCapacity = 64;
inline constexpr std::size_t kUpdateBroadcastCapacity = 256;
inline constexpr std::size_t kLeaseIncomingCapacity = 256;

using CommandSender = runtime::Sender<SessionCommand>;

inline std::string join_error_text(const runtime::JoinError& error) {
  return error.cancelled() ? std::string("task cancelled") : error.detail;
}

}  // namespace tamri::session
