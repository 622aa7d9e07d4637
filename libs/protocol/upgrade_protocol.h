// The headset upgrade protocol (GAIA feature 6 carrying VMU packets) as a pure machine:
// the update driver feeds one input at a time and executes the ordered actions returned.
// It owns no link, timer or file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "protocol/gaia.h"
#include "protocol/vmu_packet.h"

namespace tamri::protocol {

// GAIA command words of the update (vendor 0x001D): the requests it sends, and the
// notifications it reads.
namespace upgrade_word {
inline constexpr std::uint16_t kRegisterNotifications = cmd::kRegisterNotification;
inline constexpr std::uint16_t kUpgradeConnect = cmd::kUpgradeConnect;
inline constexpr std::uint16_t kUpgradeDisconnect = cmd::kUpgradeDisconnect;
inline constexpr std::uint16_t kUpgradeControl = cmd::kUpgradeControl;
inline constexpr std::uint16_t kUpgradeDataNotification = 0x0C80;
inline constexpr std::uint16_t kLegacyEventNotification = 0x4003;  // also with bit 15 set
inline constexpr std::uint8_t kVmuPacketEvent = 0x12;
}  // namespace upgrade_word

// Largest image slice per DATA packet: the wrapped packet (4 bytes of VMU head and last
// flag) must still fit a 16-bit GAIA payload.
inline constexpr std::uint32_t kMaxUpgradeChunk = 0xFFFF - 4;

// Timer keys: 1 polls validation; every other key retries after a board-not-ready answer.
inline constexpr std::uint8_t kTimerNotReadyRetry = 0;
inline constexpr std::uint8_t kTimerValidationPoll = 1;

enum class ProtocolPhase : std::uint8_t {
  Idle = 0,
  Connecting = 1,
  Transferring = 2,
  Validating = 3,
  AwaitingConfirm = 4,
  Committing = 5,
  Aborting = 6,
  Finished = 7,
};

enum class ConfirmKind : std::uint8_t {
  TransferComplete = 0,
  InProgress = 1,
  Commit = 2,
  WarningFileDifferent = 3,
  BatteryLow = 4,
  None = 5,
};

// "transfer_complete", "in_progress", "commit", "warning_file_different", "battery_low".
std::string_view confirm_kind_name(ConfirmKind kind);
std::optional<ConfirmKind> confirm_kind_from_name(std::string_view name);

struct PendingReply {
  bool set = false;
  std::uint16_t command = 0;
  friend bool operator==(const PendingReply&, const PendingReply&) = default;
};

struct UpgradeProtocol {
  PendingReply pending_reply;   // a GAIA command (0x0007 or 0x0C00) waiting for its reply
  std::uint32_t file_id = 0;    // sent in SYNC_REQ
  std::uint32_t chunk_size = 1; // largest image slice per DATA packet, at least 1
  std::uint32_t total_size = 0; // image length
  std::uint32_t offset = 0;     // image offset of the next bytes to send
  std::uint32_t remaining = 0;  // bytes still owed to the current DATA_BYTES_REQ
  std::uint32_t sent = 0;       // bytes sent since the last (re)start, saturating
  bool restart_after_abort = false;
  std::uint8_t resume_point = 0;
  ConfirmKind pending_confirm = ConfirmKind::None;
  ProtocolPhase phase = ProtocolPhase::Idle;
  std::uint8_t not_ready_retries = 0;  // START_CFM status 9 answers since the last good one
  std::uint8_t abort_restarts = 0;     // abort-and-restart cycles caused by device error 0x0023
};

namespace upgrade_input {
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct Packet {
  GaiaPacket packet;
  friend bool operator==(const Packet&, const Packet&) = default;
};
struct ImageBytes {
  std::vector<std::uint8_t> bytes;
  bool last = false;
  friend bool operator==(const ImageBytes&, const ImageBytes&) = default;
};
struct Timer {
  std::uint8_t key = 0;
  friend bool operator==(const Timer&, const Timer&) = default;
};
struct Confirm {
  ConfirmKind kind = ConfirmKind::None;
  bool proceed = false;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct DataDrained {
  friend bool operator==(const DataDrained&, const DataDrained&) = default;
};
struct UserAbort {
  friend bool operator==(const UserAbort&, const UserAbort&) = default;
};
}  // namespace upgrade_input

// Alternatives in the order of their kind numbers (index() is the kind).
using UpgradeInput = std::variant<upgrade_input::Start, upgrade_input::Packet, upgrade_input::ImageBytes,
                                  upgrade_input::Timer, upgrade_input::Confirm, upgrade_input::DataDrained,
                                  upgrade_input::UserAbort>;

struct DfuFailure {
  enum class Kind : std::uint8_t {
    BoardNotReady = 0,
    WrongDataParameter = 1,
    DeviceError = 2,
    Protocol = 3,
    UserAborted = 4,
    UnsupportedProtocolVersion = 5,
  };
  Kind kind = Kind::Protocol;
  std::uint16_t code = 0;      // DeviceError
  std::string_view text;       // Protocol: a fixed phrase
  std::uint8_t version = 0;    // UnsupportedProtocolVersion

  static DfuFailure board_not_ready() { return {Kind::BoardNotReady, 0, {}, 0}; }
  static DfuFailure wrong_data_parameter() { return {Kind::WrongDataParameter, 0, {}, 0}; }
  static DfuFailure device_error(std::uint16_t code) { return {Kind::DeviceError, code, {}, 0}; }
  static DfuFailure protocol(std::string_view text) { return {Kind::Protocol, 0, text, 0}; }
  static DfuFailure user_aborted() { return {Kind::UserAborted, 0, {}, 0}; }
  static DfuFailure unsupported_protocol_version(std::uint8_t v) {
    return {Kind::UnsupportedProtocolVersion, 0, {}, v};
  }

  friend bool operator==(const DfuFailure&, const DfuFailure&) = default;
};

struct DfuErrorReason {
  std::string reason;
  std::optional<std::string> detail;
  friend bool operator==(const DfuErrorReason&, const DfuErrorReason&) = default;
};

// The reason and detail the driver reports, e.g. {"device_error", "0x0081"}.
DfuErrorReason dfu_error_reason(const DfuFailure& failure);

namespace dfu_action {
struct SendCommand {
  GaiaPacket packet;
  friend bool operator==(const SendCommand&, const SendCommand&) = default;
};
struct SendVmu {
  VmuPacket packet;  // sent wrapped in 0x0C02 (wrap_vmu_packet)
  friend bool operator==(const SendVmu&, const SendVmu&) = default;
};
struct BeginBatch {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const BeginBatch&, const BeginBatch&) = default;
};
struct ReadImage {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const ReadImage&, const ReadImage&) = default;
};
struct StartTimer {
  std::uint8_t key = 0;
  std::uint32_t delay_ms = 0;
  friend bool operator==(const StartTimer&, const StartTimer&) = default;
};
struct Confirm {
  ConfirmKind kind = ConfirmKind::None;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Progress {
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  DfuFailure failure;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace dfu_action

using DfuAction = std::variant<dfu_action::SendCommand, dfu_action::SendVmu, dfu_action::BeginBatch,
                               dfu_action::ReadImage, dfu_action::StartTimer, dfu_action::Confirm,
                               dfu_action::Progress, dfu_action::Completed, dfu_action::Failed>;
using DfuBatch = std::vector<DfuAction>;

// A fresh machine in Idle. The chunk size is kept within 1..kMaxUpgradeChunk; the caller
// then sets total_size to the image length.
UpgradeProtocol new_upgrade_protocol(std::uint32_t file_id, std::uint32_t chunk_size);

// A new chunk size after a reconnect, kept within 1..kMaxUpgradeChunk.
void store_at_least_one(UpgradeProtocol& protocol, std::uint32_t chunk_size);

// Back to Connecting from the notification registration; keeps the file, sizes,
// resume point, pending confirmation and the abort-restart count.
DfuBatch restart_upgrade_protocol(UpgradeProtocol& protocol);

DfuBatch upgrade_protocol_step(UpgradeProtocol& protocol, const UpgradeInput& input);

// 0x0C02 of vendor 0x001D carrying the encoded packet.
GaiaPacket wrap_vmu_packet(const VmuPacket& packet);

// The VMU packet inside an upgrade-data notification (0x0C80) or a legacy VMU_PACKET
// event (0x4003 / 0xC003, any vendor).
expected<VmuPacket, DecodeError> parse_vmu_notification(const GaiaPacket& packet);

}  // namespace tamri::protocol
