// Dongle version query machine. Failures close the link without an abort request: the
// dongle is never inside an update here.
#include "dongle-dfu/version_machine.h"

#include <algorithm>

#include "core/byte_order.h"

namespace tamri::dongle_dfu {

namespace {

namespace vmu = protocol::vmu;
using VS = VersionState;

// Done is set before the actions are returned, so any later input to this machine is answered with
// no actions. The link is closed ahead of the failure report in the action list.
DfuActions finish(VersionQueryMachine& m, UpgradeFailure failure) {
  m.state = VS::Done;
  return {action::CloseLink{}, action::Fail{std::move(failure)}};
}

DfuActions on_packet(VersionQueryMachine& m, const VmuPacket& packet) {
  const auto op = packet.opcode;
  const auto& p = packet.payload;
  const auto s = m.state;
  // A late ABORT_CFM is dropped without a state change, but just until VERSION_CFM has come in. In
  // AwaitingVersionExtra it falls through to the end and fails the query as an unexpected opcode.
  if (op == vmu::ABORT_CFM && (s == VS::QueryingStatus || s == VS::AwaitingVersion)) return {};
  if (op == vmu::ERROR_WARN_IND && (s == VS::AwaitingVersion || s == VS::AwaitingVersionExtra)) {
    if (p.size() < 2) return finish(m, failure::Protocol{"malformed_packet"});
    return finish(m, failure::DeviceError{read_be16(p, 0)});
  }
  if (op == vmu::VERSION_CFM && s == VS::AwaitingVersion) {
    if (p.size() < 6) return finish(m, failure::Protocol{"malformed_packet"});
    // Three big-endian 16-bit values: payload 00 01 00 02 00 03 gives major 1, minor 2 and
    // ps_config 3. They are kept in the machine because the result goes out only after the second
    // reply.
    m.major = read_be16(p, 0);
    m.minor = read_be16(p, 2);
    m.ps_config = read_be16(p, 4);
    m.state = VS::AwaitingVersionExtra;
    return {action::SendVmu{protocol::vmu_request(vmu::VERSION_EXTRA_REQ)}};
  }
  if (op == vmu::VERSION_EXTRA_CFM && s == VS::AwaitingVersionExtra) {
    if (p.size() < 8) return finish(m, failure::Protocol{"malformed_packet"});
    action::VersionResult result{m.major, m.minor, m.ps_config, {}};
    // Bytes past the eighth are ignored; a shorter payload was refused above, so the copy stays in
    // bounds.
    std::copy_n(p.begin(), 8, result.extra.begin());
    m.state = VS::Done;
    return {action::CloseLink{}, result};
  }
  // An expected opcode in the wrong state ends here too, such as a VERSION_EXTRA_CFM before
  // VERSION_CFM.
  return finish(m, failure::Protocol{"unexpected_opcode"});
}

}  // namespace

DfuActions version_machine_step(VersionQueryMachine& m, const DongleDfuInput& in) {
  if (m.state == VS::Done) return {};
  if (std::holds_alternative<input::Start>(in)) {
    if (m.state != VS::Idle) return {};
    m.state = VS::QueryingStatus;
    return {action::QueryStatus{}};
  }
  if (const auto* status = std::get_if<input::Status>(&in)) {
    if (m.state != VS::QueryingStatus) return {};
    if (status->status == 0 || status->status == 2) {
      m.state = VS::AwaitingVersion;
      return {action::SendVmu{protocol::vmu_request(vmu::VERSION_REQ)}};
    }
    return finish(m, failure::ConnectFailed{status->status, status->raw});
  }
  if (const auto* packet = std::get_if<input::Packet>(&in)) return on_packet(m, packet->packet);
  // Unlike a packet, an abort is accepted in Idle as well, and still yields CloseLink.
  if (std::holds_alternative<input::UserAbort>(in)) return finish(m, failure::UserAborted{});
  return {};
}

}  // namespace tamri::dongle_dfu
