// The simulated headset's side of the firmware update.
#include "sim/sim_upgrade.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "sim/sim_gaia.h"

namespace tamri::sim {
namespace {

// Update packets to the host travel under this command; the host's own arrive under 0x0C02, which
// on_packet() reads.
constexpr std::uint16_t kUpgradeData = 0x0C80;

// Builds one update packet as opcode, big-endian payload length, payload. For example, vmu(11)
// carries {11, 0, 0} and vmu(23, u16(500)) carries {23, 0, 2, 0x01, 0xF4}.
protocol::GaiaPacket vmu(std::uint8_t opcode, std::vector<std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> bytes{opcode, static_cast<std::uint8_t>(payload.size() >> 8),
                                  static_cast<std::uint8_t>(payload.size())};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return {kGaiaVendor, kUpgradeData, std::move(bytes)};
}

// The four bytes a host must send in SYNC_REQ for an image: the last four bytes of the
// image's MD5 digest, in digest order.
std::vector<std::uint8_t> file_id_bytes(const std::vector<std::uint8_t>& image) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives an empty result, which can't equal the four-byte payload of a SYNC_REQ,
  // so the sync is then recorded as a wrong file identifier.
  if (EVP_Digest(image.data(), image.size(), digest, &size, EVP_md5(), nullptr) != 1 || size < 4) return {};
  return {digest + size - 4, digest + size};
}

// The layout of an update packet from the host, by opcode; the broken rule, or none.
std::optional<std::string> packet_fault(std::uint8_t opcode, const std::vector<std::uint8_t>& p) {
  auto sized = [&](std::size_t n) -> std::optional<std::string> {
    if (p.size() != n) return fmt::format("update packet {} with {} payload bytes, not {}", opcode, p.size(), n);
    return std::nullopt;
  };
  switch (opcode) {
    case 1:   // START_REQ
    case 7:   // ABORT_REQ
    case 21:  // START_DATA_REQ
    case 22:  // IS_VALIDATION_DONE_REQ
      return sized(0);
    case 4:  // DATA: the last flag, then image bytes
      if (p.empty() || p[0] > 1) return fmt::format("a DATA packet without its last flag");
      return std::nullopt;
    case 12:  // TRANSFER_COMPLETE_RES
    case 14:  // IN_PROGRESS_RES
    case 16:  // COMMIT_CFM
      // The size is checked first because p[0] may be read only if there is a byte. Only action 0
      // passes; any other value is refused before handle_vmu() can change the update's state.
      if (auto bad = sized(1)) return bad;
      if (p[0] != 0) return fmt::format("update packet {} with {:#04x}", opcode, p[0]);
      return std::nullopt;
    case 19:  // SYNC_REQ: the file identifier
      return sized(4);
    case 31:  // ERROR_WARN_RES: the code acknowledged
      return sized(2);
    default: return fmt::format("unexpected opcode {}", opcode);
  }
}

std::vector<std::uint8_t> u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An acknowledgement is the command word with bit 0x0100 set and no payload: 0x0C02 is answered
// with 0x0D02.
protocol::GaiaPacket ack(std::uint16_t word) { return {kGaiaVendor, static_cast<std::uint16_t>(word | 0x0100), {}}; }

}  // namespace

// Starts a fresh run: the record, the resume point and the transfer position are all cleared.
// stored_ and written_ get the new image's size, so they always share one index range.
void SimUpgrade::script(UpgradeScript script) {
  script_ = std::move(script);
  record_ = {};
  resume_point_ = 0;
  stored_.assign(script_.image.size(), 0);
  written_.assign(script_.image.size(), false);
  write_pos_ = 0;
  owed_ = 0;
  warnings_sent_ = 0;
  not_ready_sent_ = 0;
}

// Finds the first scripted fault for this step and uses up one of its times; the last use removes
// it, so a count of 2 hits the step's next two passes. The copy is taken before the erase, which
// invalidates the iterator.
std::optional<UpgradeFault> SimUpgrade::fault_at(const std::string& step) {
  for (auto it = script_.faults.begin(); it != script_.faults.end(); ++it) {
    if (it->step != step) continue;
    UpgradeFault f = *it;
    if (--it->times <= 0) script_.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// Asks for the next block once the previous one is paid off, or for nothing when the image is
// full. A request_size of 0 asks for all that is left; with 1000 bytes and a request_size of 400
// the requests are 400, 400 and 200. The second word is 0 here, whereas the answer to
// START_DATA_REQ puts write_pos_ there.
std::optional<protocol::GaiaPacket> SimUpgrade::next_data_request() {
  const auto total = static_cast<std::uint32_t>(stored_.size());
  if (write_pos_ >= total) return std::nullopt;
  const std::uint32_t left = total - write_pos_;
  owed_ = script_.request_size && script_.request_size < left ? script_.request_size : left;
  ++record_.data_requests;
  std::vector<std::uint8_t> payload;
  put_u32(payload, owed_);
  put_u32(payload, 0);
  return vmu(3, std::move(payload));
}

std::optional<UpgradeReaction> SimUpgrade::on_packet(const protocol::GaiaPacket& packet) {
  if (packet.vendor != kGaiaVendor) return std::nullopt;
  // These two commands are only acknowledged; no update state changes.
  if (packet.command == 0x0C00 || packet.command == 0x0C01) {
    UpgradeReaction acked;
    acked.packets.push_back(ack(packet.command));
    return acked;
  }
  if (packet.command != 0x0C02) return std::nullopt;
  // One update packet, exactly: [opcode][length, 2 bytes big-endian][payload].
  const auto& p = packet.payload;
  UpgradeReaction refused;
  refused.packets.push_back({kGaiaVendor, 0x0D82, {kInvalidParameter}});
  // The size test comes first so that p[1] and p[2] exist. A SYNC_REQ of {19, 0, 4} plus four
  // bytes passes as 7 = 3 + 4. A refusal also lands in data_errors, which keeps a later commit
  // from counting as whole.
  if (p.size() < 3 || p.size() != 3u + ((p[1] << 8) | p[2])) {
    refused.refusal = "a malformed VMU packet";
    record_.data_errors.push_back(*refused.refusal);
    return refused;
  }
  std::vector<std::uint8_t> body(p.begin() + 3, p.end());
  if (auto fault = packet_fault(p[0], body)) {
    refused.refusal = std::move(*fault);
    record_.data_errors.push_back(*refused.refusal);
    return refused;
  }
  auto reaction = handle_vmu(p[0], body);
  // The acknowledgement goes in front of whatever the step produced, so even a step silenced by a
  // fault is still acknowledged.
  reaction.packets.insert(reaction.packets.begin(), ack(0x0C02));
  return reaction;
}

UpgradeReaction SimUpgrade::handle_vmu(std::uint8_t opcode, const std::vector<std::uint8_t>& payload) {
  UpgradeReaction out;
  // Applies a scripted fault to the step and returns true if there was one. Callers then return at
  // once, so the step's usual answer and state change don't happen.
  auto faulted = [&](const std::string& step) -> bool {
    auto f = fault_at(step);
    if (!f) return false;
    switch (f->kind) {
      case UpgradeFault::Kind::Drop: out.drop = true; break;
      case UpgradeFault::Kind::DeviceError: out.packets.push_back(vmu(17, u16(f->code))); break;
      case UpgradeFault::Kind::Silence: break;
      case UpgradeFault::Kind::Malformed:
        // Declares eight bytes of a data request and carries none.
        out.packets.push_back({protocol::kVendorGaia, kUpgradeData, {3, 0, 8}});
        break;
    }
    return true;
  };
  switch (opcode) {
    case 19: {  // SYNC_REQ
      ++record_.syncs;
      if (faulted("sync")) return out;
      // Checked before any warning is sent, and one wrong identifier marks the whole run: only
      // script() resets the flag.
      if (payload != file_id_bytes(script_.image)) record_.file_id_ok = false;
      // Each SYNC_REQ uses up one warning in place of its confirmation; with two warnings
      // scripted, the third SYNC_REQ is confirmed.
      if (warnings_sent_ < script_.warnings.size()) {
        out.packets.push_back(vmu(17, u16(script_.warnings[warnings_sent_++])));
        return out;
      }
      std::vector<std::uint8_t> cfm{resume_point_};
      cfm.insert(cfm.end(), payload.begin(), payload.end());
      cfm.push_back(script_.protocol_version);
      out.packets.push_back(vmu(20, std::move(cfm)));
      return out;
    }
    case 1:  // START_REQ
      if (faulted("start")) return out;
      if (not_ready_sent_ < script_.not_ready) {
        ++not_ready_sent_;
        out.packets.push_back(vmu(2, {9, 0, 0}));
        return out;
      }
      out.packets.push_back(vmu(2, {0, 0, 0}));
      if (resume_point_ == 5) out.packets.push_back(vmu(18));
      return out;
    case 21: {  // START_DATA_REQ: from where the stored bytes end
      // The step is named by the requests made so far: "data:0" hits the first request, "data:1"
      // the one after the first block. A faulted request isn't counted, so the name stays the same
      // for the next try.
      if (faulted(fmt::format("data:{}", record_.data_requests))) return out;
      const auto total = static_cast<std::uint32_t>(stored_.size());
      if (write_pos_ >= total) return out;
      owed_ = script_.request_size && script_.request_size < total - write_pos_ ? script_.request_size : total - write_pos_;
      ++record_.data_requests;
      std::vector<std::uint8_t> req;
      put_u32(req, owed_);
      put_u32(req, write_pos_);
      out.packets.push_back(vmu(3, std::move(req)));
      return out;
    }
    case 4: {  // DATA
      const bool last = payload[0] == 1;
      const auto n = static_cast<std::uint32_t>(payload.size() - 1);
      record_.data_bytes += n;
      // Surplus bytes are recorded as an error but still stored if they fit the image.
      if (n > owed_) record_.data_errors.push_back(fmt::format("{} bytes more than asked at {}", n - owed_, write_pos_));
      // The sum is taken in 64 bits so it can't wrap. A packet that would overrun is dropped
      // whole, leaving the position and the owed count as they were.
      if (static_cast<std::uint64_t>(write_pos_) + n > stored_.size()) {
        record_.data_errors.push_back(fmt::format("DATA past the end at {}", write_pos_));
        return out;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        stored_[write_pos_ + i] = payload[1 + i];
        written_[write_pos_ + i] = true;
      }
      write_pos_ += n;
      // Clamped at 0, since the unsigned subtraction would wrap when more came than was asked.
      owed_ = n > owed_ ? 0 : owed_ - n;
      const bool at_end = write_pos_ == stored_.size();
      if (last != at_end)
        record_.data_errors.push_back(fmt::format("last flag {} with {} of {} bytes", last ? 1 : 0, write_pos_, stored_.size()));
      // The host's flag ends the transfer even when it comes early; the mismatch recorded above
      // then spoils committed_whole.
      if (last) {
        resume_point_ = 1;
        return out;
      }
      if (owed_ == 0) {
        if (faulted(fmt::format("data:{}", record_.data_requests))) return out;
        if (auto req = next_data_request()) out.packets.push_back(*req);
      }
      return out;
    }
    case 22:  // IS_VALIDATION_DONE_REQ
      if (faulted("validation")) return out;
      // Each poll uses up one scripted delay; with two set, the third poll gets packet 11.
      if (script_.validation_polls > 0) {
        --script_.validation_polls;
        out.packets.push_back(vmu(23, u16(script_.validation_delay_ms)));
        return out;
      }
      resume_point_ = 2;
      out.packets.push_back(vmu(11));
      return out;
    case 12:  // TRANSFER_COMPLETE_RES: the headset reboots into the new image
      if (faulted("transfer_complete")) return out;
      // The stored bytes and the position survive the reboot, and the next SYNC_REQ is answered
      // with resume point 3.
      resume_point_ = 3;
      ++record_.reboots;
      out.packets.clear();
      if (script_.no_return)
        out.gone = true;
      else
        out.reboot = script_.reboot_down;
      return out;
    case 14:  // IN_PROGRESS_RES
      if (faulted("reboot")) return out;
      resume_point_ = 4;
      out.packets.push_back(vmu(15));
      return out;
    case 16: {  // COMMIT_CFM
      if (faulted("commit")) return out;
      record_.committed = true;
      bool whole = !stored_.empty() && stored_ == script_.image;
      // Equal bytes aren't enough: stored_ starts as zeros and keeps its old bytes after an abort,
      // so each byte must also have been written in this transfer.
      for (bool w : written_) whole = whole && w;
      record_.committed_whole = whole && record_.data_errors.empty() && record_.file_id_ok;
      resume_point_ = 0;
      out.packets.push_back(vmu(18));
      return out;
    }
    case 7:  // ABORT_REQ
      // An ignored abort is still acknowledged by on_packet(), but progress stays and no packet 8
      // follows.
      if (script_.ignore_abort) return out;
      resume_point_ = 0;
      write_pos_ = 0;
      owed_ = 0;
      // Only the marks are cleared; errors already recorded stay, so a clean retry after them
      // still isn't counted as whole.
      written_.assign(written_.size(), false);
      out.packets.push_back(vmu(8));
      return out;
    default:  // ERROR_WARN_RES: a fault here is the headset's next report after the answer
      (void)faulted("warning_ack");
      return out;
  }
}

}  // namespace tamri::sim
