// Headset upgrade protocol machine. Every failure is a Failed action from a step that
// also moves the phase to Finished; nothing is returned as an error.
#include "protocol/upgrade_protocol.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/byte_order.h"

namespace tamri::protocol {

namespace {

using Phase = ProtocolPhase;
using Kind = DfuFailure::Kind;
namespace in = upgrade_input;
namespace act = dfu_action;

// Drives a headset firmware update as a state machine: each input changes the shared
// UpgradeProtocol record and returns actions to be run in order. The normal path is registration,
// connect, SYNC_REQ, START_REQ, image data, validation, confirmations and commit, each stage set
// off by the device's answer to the one before. Image data is pulled: a device request yields a
// ReadImage, and each ImageBytes input sends one packet and asks for the next slice. Phase and
// resume_point decide which inputs count, so both must be set before the actions are handed back.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Five waits of 2000 ms are allowed, so the sixth not-ready answer in a row ends the update.
constexpr std::uint8_t kMaxNotReadyRetries = 5;
constexpr std::uint32_t kNotReadyRetryMs = 2000;
// No function here clears abort_restarts, not even a restart, so a device that keeps reporting
// 0x0023 cannot loop forever: the fourth report fails.
constexpr std::uint8_t kMaxAbortRestarts = 3;
constexpr std::uint8_t kMaxProtocolVersion = 6;

constexpr std::uint16_t kWarnBatteryLow = 0x0021;
constexpr std::uint16_t kErrorRestart = 0x0023;
constexpr std::uint16_t kWarnFileDifferent = 0x0081;
constexpr std::uint8_t kStartStatusOk = 0;
constexpr std::uint8_t kStartStatusNotReady = 9;

// The order must match the ConfirmKind values 0 to 4, because both name lookups use the enum value
// as the index.
constexpr std::array<std::string_view, 5> kConfirmNames{"transfer_complete", "in_progress", "commit",
                                                        "warning_file_different", "battery_low"};

// Zero would ask for empty slices and never advance through the image.
std::uint32_t clamp_chunk(std::uint32_t chunk) { return std::clamp<std::uint32_t>(chunk, 1, kMaxUpgradeChunk); }

// The sum is formed in 64 bits so that it cannot wrap first: 0xFFFFFFF0 + 0x20 gives 0xFFFFFFFF.
std::uint32_t add_saturating(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kU32Max));
}

// Once in Finished, the step function ignores every input except Start.
DfuBatch finish(UpgradeProtocol& p, DfuFailure failure) {
  p.phase = Phase::Finished;
  return {act::Failed{failure}};
}

DfuBatch wrong_data(UpgradeProtocol& p) { return finish(p, DfuFailure::wrong_data_parameter()); }

DfuBatch send(VmuPacket packet) { return {act::SendVmu{std::move(packet)}}; }

// The flag is read when ABORT_CFM arrives: true starts over from registration, false ends as a
// user abort.
DfuBatch send_abort(UpgradeProtocol& p, bool restart) {
  p.restart_after_abort = restart;
  p.phase = Phase::Aborting;
  return send(vmu_request(vmu::ABORT_REQ));
}

// A new question replaces an unanswered one; on_confirm then drops the answer to the old kind.
DfuBatch ask(UpgradeProtocol& p, ConfirmKind kind) {
  p.pending_confirm = kind;
  p.phase = Phase::AwaitingConfirm;
  return {act::Confirm{kind}};
}

bool is_reply(const GaiaPacket& packet) {
  // Clears bits 7 and 8 to recover the request word: 0x0D00 gives 0x0C00. The notification 0x0C80
  // has bit 8 clear, so it is not taken for a reply.
  const auto key = static_cast<std::uint16_t>(packet.command & 0xFE7F);
  return packet.vendor == kVendorGaia && (packet.command & 0x0100) != 0 &&
         (key == upgrade_word::kRegisterNotifications || key == upgrade_word::kUpgradeConnect);
}

DfuBatch on_reply(UpgradeProtocol& p, const GaiaPacket& packet) {
  const auto key = static_cast<std::uint16_t>(packet.command & 0xFE7F);
  // Only the awaited reply moves the handshake on; late or repeated ones do nothing.
  if (!p.pending_reply.set || key != p.pending_reply.command) return {};
  if (key == upgrade_word::kRegisterNotifications) {
    p.pending_reply = {true, upgrade_word::kUpgradeConnect};
    return {act::SendCommand{gaia_request(upgrade_word::kUpgradeConnect)}};
  }
  // Cleared so that a second connect reply cannot send another SYNC_REQ.
  p.pending_reply = {};
  return send(encode_sync_req(p.file_id));
}

DfuBatch on_start_cfm(UpgradeProtocol& p, const std::vector<std::uint8_t>& v) {
  if (v.size() <= 2) return wrong_data(p);
  if (v[0] == kStartStatusOk) {
    p.not_ready_retries = 0;
    // The resume point came with SYNC_CFM, so an interrupted update skips the stages the device
    // has already passed.
    switch (p.resume_point) {
      case 0:
        p.phase = Phase::Transferring;
        return send(vmu_request(vmu::START_DATA_REQ));
      case 1:
        p.phase = Phase::Validating;
        return send(vmu_request(vmu::IS_VALIDATION_DONE_REQ));
      case 2: return ask(p, ConfirmKind::TransferComplete);
      case 3: return ask(p, ConfirmKind::InProgress);
      case 4: return ask(p, ConfirmKind::Commit);
      default:  // 5: the device only waits for the commit to finish
        p.phase = Phase::Committing;
        return {};
    }
  }
  if (v[0] == kStartStatusNotReady) {
    if (p.not_ready_retries < kMaxNotReadyRetries) {
      ++p.not_ready_retries;
      // When this timer fires, the step function sends START_REQ again, which brings the next
      // START_CFM here.
      return {act::StartTimer{kTimerNotReadyRetry, kNotReadyRetryMs}};
    }
    p.not_ready_retries = 0;
    return finish(p, DfuFailure::board_not_ready());
  }
  return wrong_data(p);
}

DfuBatch on_data_request(UpgradeProtocol& p, const std::vector<std::uint8_t>& v) {
  // Two big-endian 32-bit numbers are needed: the byte count, then the bytes to skip.
  if (v.size() <= 7) return wrong_data(p);
  const std::uint32_t count = read_be32(v, 0);
  const std::uint32_t skip = read_be32(v, 4);
  if (skip != 0) {
    // The skip is relative to the current offset, and one that reaches the end is ignored: at
    // offset 100 of 1000, a skip of 900 leaves the offset at 100.
    const std::uint32_t candidate = add_saturating(p.offset, skip);
    if (candidate < p.total_size) p.offset = candidate;
  }
  const std::uint32_t left = p.offset < p.total_size ? p.total_size - p.offset : 0;
  // A count of zero, or one past the end, means the rest of the image: at offset 900 of 1000, a
  // count of 250 gives 100.
  const std::uint32_t n = (count != 0 && count < left) ? count : left;
  p.remaining = n;
  p.phase = Phase::Transferring;
  if (n == 0) return {};
  // BeginBatch covers the whole request but only the first slice is read here. For 600 bytes and a
  // chunk size of 240, the reads are 240, 240 and 120.
  return {act::BeginBatch{p.offset, n}, act::ReadImage{p.offset, std::min(p.chunk_size, n)}};
}

DfuBatch on_device_warning(UpgradeProtocol& p, const std::vector<std::uint8_t>& v) {
  if (v.size() <= 1) return wrong_data(p);
  const std::uint16_t code = read_be16(v, 0);
  // The acknowledgement must stay first in the batch, ahead of any abort request.
  DfuBatch out = send(encode_vmu_error_ack(code));
  DfuBatch next;
  if (code == kWarnBatteryLow) {
    next = ask(p, ConfirmKind::BatteryLow);
  } else if (code == kWarnFileDifferent) {
    next = ask(p, ConfirmKind::WarningFileDifferent);
  } else if (code == kErrorRestart && p.abort_restarts < kMaxAbortRestarts) {
    ++p.abort_restarts;
    next = send_abort(p, true);
  } else {
    next = finish(p, DfuFailure::device_error(code));
  }
  // ask, send_abort and finish each return exactly one action, so front() takes all of it.
  out.push_back(std::move(next.front()));
  return out;
}

DfuBatch on_vmu(UpgradeProtocol& p, const VmuPacket& packet) {
  const auto& v = packet.payload;
  switch (packet.opcode) {
    case vmu::START_CFM: return on_start_cfm(p, v);
    case vmu::DATA_BYTES_REQ: return on_data_request(p, v);
    case vmu::ABORT_CFM:
      if (p.restart_after_abort) {
        // restart_upgrade_protocol does not reset this flag, so it is cleared here; otherwise a
        // later user-requested abort could not rely on it.
        p.restart_after_abort = false;
        return restart_upgrade_protocol(p);
      }
      return finish(p, DfuFailure::user_aborted());
    case vmu::TRANSFER_COMPLETE_IND:
      p.resume_point = 2;
      return ask(p, ConfirmKind::TransferComplete);
    case vmu::COMMIT_REQ:
      p.resume_point = 4;
      return ask(p, ConfirmKind::Commit);
    case vmu::ERROR_WARN_IND: return on_device_warning(p, v);
    case vmu::COMPLETE_IND:
    case vmu::COMPLETE_IND_ALT:
      p.phase = Phase::Finished;
      return {act::Completed{}, act::SendCommand{gaia_request(upgrade_word::kUpgradeDisconnect)}};
    case vmu::SYNC_CFM:
      // Byte 0 is the resume point and byte 5 the protocol version, so six bytes are required.
      if (v.size() <= 5) return wrong_data(p);
      if (v[5] > kMaxProtocolVersion)
        return finish(p, DfuFailure::unsupported_protocol_version(v[5]));
      // An unknown resume point falls back to 0, a full transfer.
      p.resume_point = v[0] < 6 ? v[0] : 0;
      return send(vmu_request(vmu::START_REQ));
    case vmu::IS_VALIDATION_DONE_CFM:
      // The device names the wait in milliseconds: 01 F4 polls again after 500 ms. Without those
      // bytes the question is repeated at once.
      if (v.size() >= 2) return {act::StartTimer{kTimerValidationPoll, read_be16(v, 0)}};
      return send(vmu_request(vmu::IS_VALIDATION_DONE_REQ));
    default: return finish(p, DfuFailure::protocol("unexpected opcode"));
  }
}

DfuBatch on_packet(UpgradeProtocol& p, const GaiaPacket& packet) {
  const bool aborting = p.phase == Phase::Aborting;
  // A reply arriving during an abort is dropped, or it would continue the handshake being
  // cancelled.
  if (is_reply(packet)) return aborting ? DfuBatch{} : on_reply(p, packet);
  auto vmu_packet = parse_vmu_notification(packet);
  if (!vmu_packet) return finish(p, DfuFailure::protocol("not a VMU event"));
  if (aborting && vmu_packet->opcode != vmu::ABORT_CFM) return {};
  return on_vmu(p, *vmu_packet);
}

DfuBatch on_image_bytes(UpgradeProtocol& p, const in::ImageBytes& chunk) {
  const auto length = chunk.bytes.size();
  DfuBatch out{act::SendVmu{encode_data_packet(chunk.last, chunk.bytes)}};
  // Kept because remaining is overwritten before the check for a further read.
  const std::uint32_t before = p.remaining;
  p.offset = add_saturating(p.offset, length);
  p.sent = add_saturating(p.sent, length);
  // More bytes than were owed give 0 instead of wrapping around.
  p.remaining = length >= before ? 0 : before - static_cast<std::uint32_t>(length);
  out.push_back(act::Progress{p.sent, p.total_size});
  if (chunk.last) {
    // The phase stays Transferring; resume point 1 lets the later DataDrained input start
    // validation.
    p.resume_point = 1;
    p.remaining = 0;
  } else if (before > length) {
    out.push_back(act::ReadImage{p.offset, std::min(p.chunk_size, p.remaining)});
  }
  return out;
}

DfuBatch on_confirm(UpgradeProtocol& p, const in::Confirm& c) {
  // "None" is never awaited by the user, even while nothing is pending.
  if (c.kind == ConfirmKind::None || c.kind != p.pending_confirm) return {};
  // Cleared before acting, so a repeated answer sends nothing.
  p.pending_confirm = ConfirmKind::None;
  if (!c.proceed) {
    // Declining this warning ends at once, while the other refusals send ABORT_REQ and wait for
    // ABORT_CFM.
    if (c.kind == ConfirmKind::WarningFileDifferent) return finish(p, DfuFailure::user_aborted());
    return send_abort(p, false);
  }
  switch (c.kind) {
    case ConfirmKind::TransferComplete: return send(encode_transfer_complete_res(0));
    case ConfirmKind::InProgress: return send(encode_in_progress_res(0));
    case ConfirmKind::Commit:
      p.phase = Phase::Committing;
      return send(encode_commit_cfm(0));
    // Accepting a different file makes the device abort first, then starts again with the same
    // file identifier. This does not count towards abort_restarts.
    case ConfirmKind::WarningFileDifferent: return send_abort(p, true);
    default: return send(encode_sync_req(p.file_id));  // battery low accepted: sync again
  }
}

}  // namespace

std::string_view confirm_kind_name(ConfirmKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kConfirmNames.size() ? kConfirmNames[i] : std::string_view{};
}

std::optional<ConfirmKind> confirm_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kConfirmNames.size(); ++i)
    if (kConfirmNames[i] == name) return static_cast<ConfirmKind>(i);
  return std::nullopt;
}

DfuErrorReason dfu_error_reason(const DfuFailure& failure) {
  switch (failure.kind) {
    case Kind::BoardNotReady: return {"board_not_ready", std::nullopt};
    case Kind::WrongDataParameter: return {"wrong_data_parameter", std::nullopt};
    case Kind::DeviceError: return {"device_error", fmt::format("0x{:04X}", failure.code)};
    case Kind::Protocol: return {"protocol", std::string(failure.text)};
    case Kind::UserAborted: return {"user_aborted", std::nullopt};
    case Kind::UnsupportedProtocolVersion:
      return {"unsupported_protocol_version", std::to_string(failure.version)};
  }
  // Reached only by a kind outside the enum.
  return {"protocol", std::nullopt};
}

UpgradeProtocol new_upgrade_protocol(std::uint32_t file_id, std::uint32_t chunk_size) {
  UpgradeProtocol p;
  p.file_id = file_id;
  p.chunk_size = clamp_chunk(chunk_size);
  return p;
}

// Applies from the next ReadImage; a slice already requested keeps its length.
void store_at_least_one(UpgradeProtocol& protocol, std::uint32_t chunk_size) {
  protocol.chunk_size = clamp_chunk(chunk_size);
}

DfuBatch restart_upgrade_protocol(UpgradeProtocol& p) {
  p.pending_reply = {true, upgrade_word::kRegisterNotifications};
  // The device's skip is added to this offset, so it has to count from the start of the image
  // again.
  p.offset = 0;
  p.remaining = 0;
  p.sent = 0;
  p.phase = Phase::Connecting;
  p.not_ready_retries = 0;
  return {act::SendCommand{gaia_request(upgrade_word::kRegisterNotifications, {feature::kUpgrade})}};
}

DfuBatch upgrade_protocol_step(UpgradeProtocol& p, const UpgradeInput& input) {
  // Tested before the Finished check so that a finished machine can be run again.
  if (std::holds_alternative<in::Start>(input)) return restart_upgrade_protocol(p);
  if (p.phase == Phase::Finished) return {};
  if (p.phase == Phase::Aborting) {
    if (const auto* packet = std::get_if<in::Packet>(&input)) return on_packet(p, packet->packet);
    if (std::holds_alternative<in::UserAbort>(input)) {
      // ABORT_REQ has already been sent, so a user abort only turns a planned restart into a final
      // stop.
      p.restart_after_abort = false;
      p.pending_confirm = ConfirmKind::None;
    }
    return {};
  }
  return std::visit(
      [&](const auto& i) -> DfuBatch {
        using T = std::decay_t<decltype(i)>;
        // Start has returned above, but the visitor must still compile for it.
        if constexpr (std::is_same_v<T, in::Start>) {
          return restart_upgrade_protocol(p);
        } else if constexpr (std::is_same_v<T, in::Packet>) {
          return on_packet(p, i.packet);
        } else if constexpr (std::is_same_v<T, in::ImageBytes>) {
          return on_image_bytes(p, i);
        } else if constexpr (std::is_same_v<T, in::Timer>) {
          if (i.key == kTimerValidationPoll) return send(vmu_request(vmu::IS_VALIDATION_DONE_REQ));
          return send(vmu_request(vmu::START_REQ));
        } else if constexpr (std::is_same_v<T, in::Confirm>) {
          return on_confirm(p, i);
        } else if constexpr (std::is_same_v<T, in::DataDrained>) {
          // A drain between batches has no meaning; only the one after the last slice starts
          // validation.
          if (p.phase != Phase::Transferring || p.resume_point != 1) return {};
          p.phase = Phase::Validating;
          return send(vmu_request(vmu::IS_VALIDATION_DONE_REQ));
        } else {
          // A new input type without its own branch fails to compile instead of acting as an
          // abort.
          static_assert(std::is_same_v<T, in::UserAbort>);
          p.pending_confirm = ConfirmKind::None;
          return send_abort(p, false);
        }
      },
      input);
}

GaiaPacket wrap_vmu_packet(const VmuPacket& packet) {
  return GaiaPacket{kVendorGaia, upgrade_word::kUpgradeControl, encode_vmu_packet(packet)};
}

expected<VmuPacket, DecodeError> parse_vmu_notification(const GaiaPacket& packet) {
  const auto& b = packet.payload;
  if (packet.command == upgrade_word::kUpgradeDataNotification) return parse_vmu_packet(b);
  // Dropping bit 15 accepts both 0x4003 and 0xC003.
  if ((packet.command & 0x7FFF) != upgrade_word::kLegacyEventNotification)
    return unexpected(DecodeError::malformed("not a VMU upgrade-data notification"));
  if (b.empty()) return unexpected(DecodeError::too_short(1, 0));
  if (b[0] != upgrade_word::kVmuPacketEvent) return unexpected(DecodeError::malformed("not a VMU_PACKET event"));
  if (b.size() < 4) return unexpected(DecodeError::too_short(4, b.size()));
  const std::size_t length = read_be16(b, 2);
  // Checked here so the error counts the leading event byte: with length 2, six bytes are needed.
  if (b.size() - 1 < 3 + length) return unexpected(DecodeError::too_short(4 + length, b.size()));
  return parse_vmu_packet(std::span(b).subspan(1));
}

}  // namespace tamri::protocol
