// The control session's handling of inbound frames: routing, STATUS records and
// completions, the completion tables and publication. Runs on the session task alone.
#include "dongle/control/control.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace tamri::dongle {

namespace {

// Turns decoded dongle frames into session state and command answers. A report is decoded and
// routed by kind and opcode: responses are dropped, completions settle the pending command, and
// STATUS records update the held state and may settle that command too. Both ways of settling
// empty the single pending slot first and then translate the result codes into the caller's reply.
// All of it is synchronous, so a peer read that becomes necessary is only flagged here and left to
// the session loop.
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::control";

namespace code = dongle_protocol::control_code;
using dongle_protocol::hex_byte;

// Connections of 5 and above count as one unknown value.
std::uint8_t connection_of(const DongleStatus& status) { return std::min<std::uint8_t>(status.connection, 5); }
bool connection_valid(const DongleStatus& status) { return status.flag(3); }

}  // namespace

std::string_view to_string(SetModeResult result) {
  switch (result) {
    case SetModeResult::Applied: return "applied";
    case SetModeResult::NoChange: return "no_change";
    case SetModeResult::StoredNotActive: return "stored_not_active";
  }
  return "applied";
}

std::uint16_t ControlCore::next_request_id() {
  last_request_id = static_cast<std::uint16_t>(last_request_id + 1);
  // The cast above wraps 65535 + 1 to 0, which becomes 1 here.
  if (last_request_id == 0) last_request_id = 1;
  return last_request_id;
}

std::optional<dongle_protocol::StatusActivity> ControlCore::status_activity() const {
  if (!state || !state->status) return std::nullopt;
  return dongle_protocol::StatusActivity{state->status->flags, state->status->activity};
}

ControlError ControlCore::control_error_code(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason) const {
  return dongle_protocol::control_error_code(opcode, result, reason, status_activity());
}

void ControlCore::publish_control_state() {
  if (!state) return;
  state_tx_.send(state);
  if (callback_) callback_(*state);
}

void ControlCore::handle_control_report(std::span<const std::uint8_t> report) {
  auto frame = dongle_protocol::decode_control_frame(report);
  if (!frame) {
    TLOG_WARN("dongle control: unreadable report", logging::display("error", dongle_protocol::to_string(frame.error())));
    return;
  }
  route_control_frame(*frame);
}

void ControlCore::route_control_frame(const V2Frame& frame) {
  // A request that is still waiting takes its own response in control_request, so one that gets
  // here matches no open request, for instance because it came after the timeout.
  if (frame.kind == dongle_protocol::frame_kind::response) {
    TLOG_DEBUG("late dongle response dropped", logging::display("opcode", hex_byte(frame.opcode)),
               logging::field("request_id", frame.request_id));
    return;
  }
  if (frame.opcode == dongle_protocol::opcode::completion_event) {
    handle_control_completion(frame);
  } else if (frame.opcode == dongle_protocol::opcode::status_event) {
    if (handle_control_status(frame.payload)) publish_control_state();
  } else {
    TLOG_DEBUG("unknown dongle event ignored", logging::display("opcode", hex_byte(frame.opcode)));
  }
}

void ControlCore::handle_control_completion(const V2Frame& frame) {
  const auto record = dongle_protocol::parse_completion(frame.payload);
  if (!record) {
    TLOG_WARN("dongle control: short completion");
    return;
  }
  if (!pending || pending->request_id != frame.request_id) {
    TLOG_DEBUG("completion for no pending command", logging::field("request_id", frame.request_id));
    return;
  }
  const std::uint8_t result = frame.status;
  // The slot is emptied before the answer goes out, so one command cannot be settled twice. Moving
  // out of the optional does not clear it; the reset does.
  PendingCommand command = std::move(*pending);
  pending.reset();
  TLOG_INFO("dongle command complete", logging::display("opcode", hex_byte(record->opcode)),
            logging::field("result", result), logging::field("reason", record->reason),
            logging::field("scope", record->scope));
  complete_pending_command(std::move(command), result, record->reason, record->scope, microphone_flag());
}

bool ControlCore::handle_control_status(std::span<const std::uint8_t> payload) {
  auto record = dongle_protocol::parse_dongle_status(payload);
  if (!record) {
    TLOG_WARN("dongle control: unreadable status", logging::display("error", dongle_protocol::to_string(record.error())));
    return false;
  }
  if (!state) return false;
  if (const auto& held = state->status) {
    // The signed difference keeps the order across a wrap of the 32-bit counter: held 10 and new 9
    // give 1, so the record is stale; held 0xFFFFFFFF and new 0 give -1, so it is accepted. Equal
    // numbers pass as well.
    if (static_cast<std::int32_t>(held->sequence - record->sequence) > 0) return false;
    if (held->connection != record->connection || held->active_transport != record->active_transport)
      peer_refresh_needed = true;
  }
  if (connection_valid(*record)) {
    const std::uint8_t connection = connection_of(*record);
    auto& peer = state->peer;
    // Connection 3 needs a peer that is named and marked connected, or a new read is requested.
    // With another value the known peer stays, marked as not connected.
    if (connection == 3) {
      if (!peer || !peer->name || !peer->connected) peer_refresh_needed = true;
    } else if (peer) {
      peer->connected = false;
    }
  }
  if (pending && (!record->command_in_progress || record->in_progress_request_id != pending->request_id) &&
      record->last_request_id == pending->request_id && record->last_opcode == pending->opcode) {
    // A STATUS record can stand in for a completion event: with request 7 pending, a record whose
    // last request is 7 with the same opcode settles it, unless 7 is also reported as still in
    // progress.
    PendingCommand command = std::move(*pending);
    pending.reset();
    // The microphone flag comes from the new record, because the held status is replaced only at
    // the end.
    const bool microphone =
        dongle_protocol::microphone_flag(dongle_protocol::StatusActivity{record->flags, record->activity});
    complete_pending_command(std::move(command), record->last_result, record->last_reason, record->last_scope,
                             microphone);
  }
  state->status = std::move(*record);
  return true;
}

void ControlCore::complete_pending_command(PendingCommand command, std::uint8_t result, std::uint8_t reason,
                                           std::uint8_t scope, bool microphone) {
  // The kind must agree with the alternative held in the reply variant; std::get throws otherwise.
  if (command.kind == PendingKind::Pairing) {
    auto& reply = std::get<ReplySender<void>>(command.reply);
    if (result <= 15)
      (void)reply.send(ControlResult<void>{});
    else
      (void)reply.send(tamri::unexpected(dongle_protocol::completion_error_code(command.opcode, result, reason, microphone)));
    return;
  }
  auto& reply = std::get<ReplySender<SetModeResult>>(command.reply);
  ControlResult<SetModeResult> answer;
  // Result 3 is an error with reason 1 and StoredNotActive with other reasons. Result 23 counts as
  // stored only with a non-zero scope; with scope 0 it falls through to the error table.
  if (result == 0) {
    answer = SetModeResult::Applied;
  } else if (result == 2) {
    answer = SetModeResult::NoChange;
  } else if (result == 3 && reason == 1) {
    answer = tamri::unexpected(
        ControlError{code::dongle_transport_fixed, dongle_protocol::status_detail(command.opcode, result, reason)});
  } else if (result == 3 || (result == 23 && scope != 0)) {
    answer = SetModeResult::StoredNotActive;
  } else {
    answer = tamri::unexpected(dongle_protocol::completion_error_code(command.opcode, result, reason, microphone));
  }
  (void)reply.send(std::move(answer));
}

}  // namespace tamri::dongle
