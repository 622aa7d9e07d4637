// What the dongle update machines take in and hand out: inputs, actions and the failure
// of a run. The update driver produces the inputs and carries out the actions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dongle-hid/link_error.h"
#include "protocol/vmu_packet.h"

namespace tamri::dongle_dfu {

using protocol::VmuPacket;

// Failure of a dongle HID link, as the dongle link layer reports it.
using dongle_hid::LinkError;
using dongle_hid::link_error_debug;

namespace failure {
struct ConnectFailed {
  std::uint8_t status = 0;
  std::uint8_t raw = 0;
  friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
};
struct Protocol {
  std::string code;  // fixed snake_case text, e.g. "malformed_packet"
  friend bool operator==(const Protocol&, const Protocol&) = default;
};
struct UserAborted {
  friend bool operator==(const UserAborted&, const UserAborted&) = default;
};
struct RevertedAfterReboot {
  friend bool operator==(const RevertedAfterReboot&, const RevertedAfterReboot&) = default;
};
struct Link {
  LinkError error;
  friend bool operator==(const Link&, const Link&) = default;
};
struct DeviceError {
  std::uint16_t code = 0;
  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};
}  // namespace failure

using UpgradeFailure = std::variant<failure::ConnectFailed, failure::Protocol, failure::UserAborted,
                                    failure::RevertedAfterReboot, failure::Link, failure::DeviceError>;

// The phases of a dongle update, as the machine reports them to the driver, the driver to
// its observer and the upgrade job to the page. Preparing (fetching the image, making way
// for the transfer) is the job's own, before the machine's first; it comes last so that
// the machine's codes are 0 to 4.
enum class DfuPhase : std::uint8_t { Connecting, Transferring, Validating, Rebooting, Committing, Preparing };

namespace input {
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct Status {
  std::uint8_t status = 0;  // the first status byte clamped to 0..3 (1 when the answer is empty)
  std::uint8_t raw = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Packet {
  VmuPacket packet;
  friend bool operator==(const Packet&, const Packet&) = default;
};
struct ImageBytes {
  bool last = false;
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ImageBytes&, const ImageBytes&) = default;
};
struct TimerFired {
  friend bool operator==(const TimerFired&, const TimerFired&) = default;
};
struct LastDataWritten {
  friend bool operator==(const LastDataWritten&, const LastDataWritten&) = default;
};
struct LinkRestored {
  friend bool operator==(const LinkRestored&, const LinkRestored&) = default;
};
struct UserAbort {
  friend bool operator==(const UserAbort&, const UserAbort&) = default;
};
}  // namespace input

// Alternatives in the order of their kind numbers (index() is the kind).
using DongleDfuInput = std::variant<input::Start, input::Status, input::Packet, input::ImageBytes,
                                    input::TimerFired, input::LastDataWritten, input::LinkRestored,
                                    input::UserAbort>;

namespace action {
struct QueryStatus {
  friend bool operator==(const QueryStatus&, const QueryStatus&) = default;
};
struct CloseLink {
  friend bool operator==(const CloseLink&, const CloseLink&) = default;
};
struct SendVmu {
  VmuPacket packet;
  friend bool operator==(const SendVmu&, const SendVmu&) = default;
};
struct ReadImage {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const ReadImage&, const ReadImage&) = default;
};
struct ArmTimer {
  std::uint32_t delay_ms = 0;
  friend bool operator==(const ArmTimer&, const ArmTimer&) = default;
};
struct Progress {
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct Phase {
  DfuPhase code = DfuPhase::Connecting;
  friend bool operator==(const Phase&, const Phase&) = default;
};
struct ExpectReboot {
  friend bool operator==(const ExpectReboot&, const ExpectReboot&) = default;
};
struct Complete {
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Fail {
  UpgradeFailure failure;
  friend bool operator==(const Fail&, const Fail&) = default;
};
struct VersionResult {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t ps_config = 0;
  std::array<std::uint8_t, 8> extra{};  // VERSION_EXTRA_CFM bytes 0..7, passed on unchanged
  friend bool operator==(const VersionResult&, const VersionResult&) = default;
};
}  // namespace action

using DongleDfuAction =
    std::variant<action::QueryStatus, action::CloseLink, action::SendVmu, action::ReadImage,
                 action::ArmTimer, action::Progress, action::Phase, action::ExpectReboot,
                 action::Complete, action::Fail, action::VersionResult>;

using DfuActions = std::vector<DongleDfuAction>;

}  // namespace tamri::dongle_dfu
