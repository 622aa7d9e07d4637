// Dongle upgrade machine. Every failure ends in Done with one Fail, preceded by CloseLink
// and, while the dongle is inside an update, by ABORT_REQ.
#include "dongle-dfu/upgrade_machine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/byte_order.h"

namespace tamri::dongle_dfu {

namespace {

namespace vmu = protocol::vmu;
using S = UpgradeState;

// The range leans on the numeric values of UpgradeState: reordering or inserting states changes
// which failures send ABORT_REQ.
bool in_update(S s) {
  const auto v = static_cast<std::uint8_t>(s);
  return (v >= 2 && v <= 8) || s == S::AwaitingCommitRequest;
}

// Done is set first, so upgrade_machine_step answers every later input with no actions. ABORT_REQ
// has to come before CloseLink, since it needs the open link.
DfuActions fail(DongleUpgradeMachine& m, UpgradeFailure failure, bool abort) {
  m.state = S::Done;
  DfuActions out;
  if (abort) out.push_back(action::SendVmu{protocol::vmu_request(vmu::ABORT_REQ)});
  out.push_back(action::CloseLink{});
  out.push_back(action::Fail{std::move(failure)});
  return out;
}

// The common case: the abort flag follows the state.
DfuActions fail(DongleUpgradeMachine& m, const char* code) {
  // in_update is evaluated as an argument, before the called overload overwrites the state with
  // Done.
  return fail(m, failure::Protocol{code}, in_update(m.state));
}

// m.resume_point has two roles. Until this answer it tells a first connection (0, set by Start)
// from a return after reboot (1, set by LinkRestored); from here on it holds the dongle's own
// resume point, which on_start_cfm switches on. The old value is therefore copied before it is
// replaced.
DfuActions on_sync_cfm(DongleUpgradeMachine& m, const std::vector<std::uint8_t>& p) {
  const std::uint8_t after_reboot = m.resume_point;
  if (p.size() < 6) return fail(m, "malformed_packet");
  if (read_be32(p, 1) != m.file_id) return fail(m, "sync_id_mismatch");
  const std::uint8_t r = p[0];
  if (r > 6) return fail(m, "unsupported_resume_point");
  m.last_resume_point = r;
  if (r == 6) return fail(m, failure::RevertedAfterReboot{}, true);
  if (r == 4 || r == 5) return fail(m, "unsupported_resume_point");
  // Point 2 after a reboot leads back to validation and another reboot request. The counter bounds
  // that loop: with it at 0, two such answers are let through and the third ends the run, without
  // ABORT_REQ.
  if (r == 2 && after_reboot != 0) {
    if (m.reboot_retries >= 2) return fail(m, failure::Protocol{"reboot_not_happening"}, false);
    ++m.reboot_retries;
  }
  // Together with the checks above, this leaves only points 2 and 3 as ways to go on after a
  // reboot.
  if (r <= 1 && after_reboot != 0) return fail(m, "unexpected_resume_after_reboot");
  m.state = S::Starting;
  m.resume_point = r;
  return {action::SendVmu{protocol::vmu_request(vmu::START_REQ)}};
}

DfuActions on_start_cfm(DongleUpgradeMachine& m, const std::vector<std::uint8_t>& p) {
  if (p.size() < 3) return fail(m, "malformed_packet");
  if (p[0] != 0) return fail(m, failure::DeviceError{p[0]}, true);
  // The resume point picks where the run enters: 0 sends the image from its start, 1 and 2 skip
  // the transfer and ask for validation, and 3 goes straight to waiting for COMMIT_REQ.
  switch (m.resume_point) {
    case 0:
      m.offset = 0;
      m.request_end = 0;
      m.state = S::AwaitingDataRequest;
      return {action::SendVmu{protocol::vmu_request(vmu::START_DATA_REQ)},
              action::Phase{DfuPhase::Transferring}};
    case 1:
    case 2:
      m.state = S::Validating;
      return {action::Phase{DfuPhase::Validating},
              action::SendVmu{protocol::vmu_request(vmu::IS_VALIDATION_DONE_REQ)}};
    case 3:
      m.state = S::AwaitingCommitRequest;
      return {action::SendVmu{protocol::encode_in_progress_res(0)}};
    default:
      return fail(m, "unsupported_resume_point");
  }
}

// The second field is a skip added to the current offset, not an absolute position. With an image
// of 1000 bytes, offset 200, skip 100 and count 900, start is 300 and n is min(700, 900) = 700, so
// request_end is 1000.
DfuActions on_data_request(DongleUpgradeMachine& m, const std::vector<std::uint8_t>& p) {
  if (p.size() < 8) return fail(m, "malformed_packet");
  const std::uint32_t count = read_be32(p, 0);
  const std::uint64_t start = std::uint64_t{m.offset} + read_be32(p, 4);
  if (start > m.image_length) return fail(m, "data_request_out_of_range");  // covers 32-bit overflow
  const auto n = std::min<std::uint64_t>(m.image_length - start, count);
  // Catches a count of 0 and a start exactly at the image's end, which the check above lets
  // through.
  if (n == 0) return fail(m, "data_request_out_of_range");
  m.offset = static_cast<std::uint32_t>(start);
  m.request_end = static_cast<std::uint32_t>(start + n);
  m.state = S::SendingData;
  m.chunk_offset = m.offset;
  m.chunk_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kDongleChunkBytes));
  return {action::ReadImage{m.chunk_offset, m.chunk_length}};
}

// Takes the answer to the one outstanding ReadImage. Offset, size and last flag must all match
// what was asked, or stale or short data would reach the dongle as part of the image.
DfuActions on_image_bytes(DongleUpgradeMachine& m, const input::ImageBytes& chunk) {
  const bool ends_image = std::uint64_t{m.chunk_offset} + m.chunk_length == m.image_length;
  if (chunk.offset != m.chunk_offset || chunk.bytes.size() != m.chunk_length || chunk.last != ends_image)
    return fail(m, "file_chunk_mismatch");
  m.offset = m.chunk_offset + m.chunk_length;
  DfuActions out{action::SendVmu{protocol::encode_data_packet(chunk.last, chunk.bytes)},
                 action::Progress{m.offset, m.image_length}};
  // The last chunk does not start validation at once: the machine waits in LastDataSent until the
  // driver reports LastDataWritten. Otherwise it reads the next chunk of the same request, or,
  // once request_end is reached, waits for the dongle to ask again.
  if (chunk.last) {
    m.state = S::LastDataSent;
  } else if (m.offset < m.request_end) {
    m.chunk_offset = m.offset;
    m.chunk_length = std::min(m.request_end - m.offset, kDongleChunkBytes);
    m.state = S::SendingData;
    out.push_back(action::ReadImage{m.chunk_offset, m.chunk_length});
  } else {
    m.state = S::AwaitingDataRequest;
  }
  return out;
}

DfuActions on_device_error(DongleUpgradeMachine& m, const std::vector<std::uint8_t>& p) {
  // In Committing the dongle is past the point where an abort means anything.
  const bool abort = m.state != S::Committing;
  if (p.size() < 2) return fail(m, failure::Protocol{"malformed_packet"}, abort);
  const std::uint16_t code = read_be16(p, 0);
  // The acknowledgement goes out ahead of the actions from fail, because those may abort and do
  // close the link.
  DfuActions out{action::SendVmu{protocol::encode_vmu_error_ack(code)}};
  // Code 0x0081 becomes a named protocol failure, so its reason text is "sync_id_different" rather
  // than "device_error_0x81".
  UpgradeFailure failure = code == 0x0081 ? UpgradeFailure{failure::Protocol{"sync_id_different"}}
                                          : UpgradeFailure{failure::DeviceError{code}};
  for (auto& a : fail(m, std::move(failure), abort)) out.push_back(std::move(a));
  return out;
}

DfuActions on_packet(DongleUpgradeMachine& m, const VmuPacket& packet) {
  const auto op = packet.opcode;
  const auto& p = packet.payload;
  const auto s = m.state;

  // This comes before the other checks so that packets already under way when the user aborts are
  // dropped rather than failing as unexpected. Device errors are still acknowledged, but the
  // outcome stays UserAborted, reported once ABORT_CFM arrives.
  if (s == S::Aborting) {
    if (op == vmu::ABORT_CFM) return fail(m, failure::UserAborted{}, false);
    if (op == vmu::ERROR_WARN_IND && p.size() >= 2)
      return {action::SendVmu{protocol::encode_vmu_error_ack(read_be16(p, 0))}};
    return {};
  }
  // Early in a run an ABORT_CFM is ignored; in later states it falls through to
  // "unexpected_opcode".
  if (op == vmu::ABORT_CFM && (s == S::QueryingStatus || s == S::Syncing || s == S::Starting)) return {};
  if (op == vmu::ERROR_WARN_IND) {
    if (s == S::Idle || s == S::QueryingStatus) return fail(m, failure::Protocol{"unexpected_opcode"}, false);
    return on_device_error(m, p);
  }
  if (s == S::Syncing && op == vmu::SYNC_CFM) return on_sync_cfm(m, p);
  if (s == S::Starting && op == vmu::START_CFM) return on_start_cfm(m, p);
  if (s == S::AwaitingDataRequest && op == vmu::DATA_BYTES_REQ) return on_data_request(m, p);
  // From here the next step comes from LinkRestored, not from a packet.
  if (s == S::Validating && op == vmu::TRANSFER_COMPLETE_IND) {
    m.state = S::AwaitingReboot;
    return {action::SendVmu{protocol::encode_transfer_complete_res(0)},
            action::Phase{DfuPhase::Rebooting}, action::ExpectReboot{}};
  }
  if (s == S::Validating && op == vmu::IS_VALIDATION_DONE_CFM) {
    if (p.size() < 2) return fail(m, "malformed_packet");
    m.state = S::ValidationWait;
    // The dongle names the delay in milliseconds before the next poll, with a floor of 50: 0
    // becomes 50, 200 stays 200. TimerFired then returns to Validating and asks again.
    return {action::ArmTimer{std::max<std::uint32_t>(read_be16(p, 0), 50)}};
  }
  if (s == S::AwaitingCommitRequest && op == vmu::COMMIT_REQ) {
    m.state = S::Committing;
    return {action::SendVmu{protocol::encode_commit_cfm(0)}, action::Phase{DfuPhase::Committing}};
  }
  if (s == S::Committing && op == vmu::COMPLETE_IND) {
    m.state = S::Done;
    return {action::CloseLink{}, action::Complete{}};
  }
  // This form carries a result byte: 0 is a failed commit, 1 and 2 are success. No failure here
  // sends ABORT_REQ.
  if (s == S::Committing && op == vmu::COMPLETE_IND_ALT) {
    if (p.empty() || p[0] > 2) return fail(m, failure::Protocol{"malformed_packet"}, false);
    if (p[0] == 0) return fail(m, failure::Protocol{"commit_failed"}, false);
    m.state = S::Done;
    return {action::CloseLink{}, action::Complete{}};
  }
  return fail(m, "unexpected_opcode");
}

}  // namespace

DongleUpgradeMachine new_dongle_upgrade_machine(std::uint32_t file_id, std::uint32_t image_length) {
  DongleUpgradeMachine m;
  m.file_id = file_id;
  m.image_length = image_length;
  return m;
}

// Advances the machine by one input and returns the actions in the order they must be carried out.
// An input that does not fit the state yields no actions and changes nothing, except a packet,
// which mostly ends the run with "unexpected_opcode".
DfuActions upgrade_machine_step(DongleUpgradeMachine& m, const DongleDfuInput& in) {
  if (m.state == S::Done) return {};
  const auto s = m.state;
  return std::visit(
      [&](const auto& i) -> DfuActions {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, input::Start>) {
          if (s != S::Idle) return {};
          m.state = S::QueryingStatus;
          m.resume_point = 0;
          return {action::Phase{DfuPhase::Connecting}, action::QueryStatus{}};
        } else if constexpr (std::is_same_v<T, input::Status>) {
          if (s != S::QueryingStatus) return {};
          // Status 1, which an empty answer also gives, and 3 end the run before anything is sent
          // to the dongle as a VMU packet.
          if (i.status == 0 || i.status == 2) {
            m.state = S::Syncing;
            return {action::SendVmu{encode_dongle_sync_req(m.file_id)}};
          }
          return fail(m, failure::ConnectFailed{i.status, i.raw}, false);
        } else if constexpr (std::is_same_v<T, input::Packet>) {
          return on_packet(m, i.packet);
        } else if constexpr (std::is_same_v<T, input::ImageBytes>) {
          if (s != S::SendingData) return {};
          return on_image_bytes(m, i);
        } else if constexpr (std::is_same_v<T, input::TimerFired>) {
          if (s != S::ValidationWait) return {};
          m.state = S::Validating;
          return {action::SendVmu{protocol::vmu_request(vmu::IS_VALIDATION_DONE_REQ)}};
        } else if constexpr (std::is_same_v<T, input::LastDataWritten>) {
          if (s != S::LastDataSent) return {};
          m.state = S::Validating;
          return {action::Phase{DfuPhase::Validating},
                  action::SendVmu{protocol::vmu_request(vmu::IS_VALIDATION_DONE_REQ)}};
        } else if constexpr (std::is_same_v<T, input::LinkRestored>) {
          // The last two cases cover a link that drops again after the reboot, before SYNC_CFM
          // arrives: the status query simply starts over. On a first connection resume_point is 0,
          // so LinkRestored is ignored.
          const bool back_from_reboot = s == S::AwaitingReboot ||
                                        (s == S::Syncing && m.resume_point == 1) ||
                                        (s == S::QueryingStatus && m.resume_point != 0);
          if (!back_from_reboot) return {};
          m.state = S::QueryingStatus;
          m.resume_point = 1;
          return {action::QueryStatus{}};
        } else {
          static_assert(std::is_same_v<T, input::UserAbort>);
          // In these states the run ends at once without ABORT_REQ. Elsewhere the abort is
          // requested and ABORT_CFM awaited, except in Committing, where the user's abort is
          // ignored.
          if (s == S::Idle || s == S::QueryingStatus || s == S::AwaitingReboot)
            return fail(m, failure::UserAborted{}, false);
          if (s == S::Committing || s == S::Aborting) return {};
          m.state = S::Aborting;
          return {action::SendVmu{protocol::vmu_request(vmu::ABORT_REQ)}};
        }
      },
      in);
}

std::uint32_t dongle_file_id(std::span<const std::uint8_t> image) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(image.data(), image.size(), digest.data(), &len, EVP_sha256(), nullptr);
  const std::uint32_t id = read_be32(digest, 0);
  // The id is the digest's first four bytes, so the same image gives the same id on every run; 0
  // is replaced by 1 and never returned.
  return id == 0 ? 1 : id;
}

VmuPacket encode_dongle_sync_req(std::uint32_t file_id) {
  // Most significant byte first, as on_sync_cfm reads it back: 0x12345678 travels as 12 34 56 78.
  return {protocol::vmu::SYNC_REQ,
          {static_cast<std::uint8_t>(file_id >> 24), static_cast<std::uint8_t>(file_id >> 16),
           static_cast<std::uint8_t>(file_id >> 8), static_cast<std::uint8_t>(file_id)}};
}

}  // namespace tamri::dongle_dfu
