/*
 * Turns raw host reports from three HID collections into typed requests, or into a refusal whose
 * text names the first rule broken. Each decoder takes one whole report, checks its size before
 * indexing into it, then the header fields, the length and the zero padding, and copies the
 * payload out last. Control and tunnel reports are judged in two steps: the decoder settles the
 * frame, and a separate check judges the payload by its opcode or operation. Update packets get
 * both in a single call. The functions keep no state, so a rule that depends on earlier reports
 * cannot be enforced here.
 */
#include "sim/sim_dongle_wire.h"

#include <fmt/format.h>

#include "sim/sim_wire.h"

namespace tamri::sim {

namespace {

// The result carries no value type, so the same helper serves all three decoders, each returning a
// different expected type.
tamri::unexpected<Refusal> refuse(std::string text) { return tamri::unexpected(Refusal(std::move(text))); }

// Update collection: feature report 3 and output report 5, each sent whole.
constexpr std::size_t kFeatureReportSize = 63;  // id and 62 data bytes
constexpr std::size_t kOutputReportSize = 255;  // id and 254 data bytes
// What output report 5 has left after its id and its length byte: 255 - 2 = 253.
constexpr std::size_t kLargestPacket = 253;
// A full packet less its opcode, its two length bytes and the last flag of DATA: 253 - 3 - 1 =
// 249.
constexpr std::size_t kLargestChunk = 249;

// Control collection: 63-byte frames, an 8-byte header and at most 55 payload bytes.
constexpr std::size_t kControlSize = 63;
constexpr std::size_t kControlHeader = 8;
// Header and payload fill the frame exactly (8 + 55 = 63), so a length within this bound keeps
// every later slice inside the report.
constexpr std::size_t kControlPayload = 55;

// Tunnel collection: 63-byte frames, a 22-byte header and at most 41 payload bytes.
constexpr std::size_t kTunnelSize = 63;
constexpr std::size_t kTunnelHeader = 22;
constexpr std::size_t kTunnelPayload = 41;

}  // namespace

// The report id selects the form: 3 yields an UpdateFeature holding the request code, 5 yields an
// UpdatePacket whose payload size has been checked for its opcode.
tamri::expected<UpdateRequest, Refusal> decode_update_report(std::span<const std::uint8_t> r) {
  if (r.empty()) return refuse("an empty report");
  if (r[0] == 3) {
    if (r.size() != kFeatureReportSize) return refuse(fmt::format("feature report 3 of {} bytes", r.size()));
    if (r[1] != 0x01) return refuse(fmt::format("feature report 3: data byte 0 is {:#04x}, not 0x01", r[1]));
    if (r[2] != 0x02 && r[2] != 0x07) return refuse(fmt::format("feature report 3: unknown request code {:#04x}", r[2]));
    if (!wire::zero(r, 3, r.size())) return refuse("feature report 3: a non-zero byte after the request code");
    return UpdateFeature{r[2]};
  }
  if (r[0] != 5) return refuse(fmt::format("no report {} on the update collection", r[0]));
  if (r.size() != kOutputReportSize) return refuse(fmt::format("output report 5 of {} bytes", r.size()));
  // Counts the opcode, the two length bytes and the payload, but not itself, so 3 is a packet with
  // no payload.
  const std::size_t n = r[1];
  if (n < 3 || n > kLargestPacket) return refuse(fmt::format("output report 5: packet length {}", n));
  // Big-endian, unlike the multi-byte fields of the control and tunnel frames.
  const std::size_t length = wire::be16(r, 3);
  // The two lengths must agree, which also bounds the payload copied below. A SYNC_REQ has length
  // 4 and n 7: its payload is bytes 5 to 8 and the padding starts at 2 + 7 = 9.
  if (length + 3 != n) return refuse(fmt::format("output report 5: packet length {} for a payload of {}", n, length));
  if (!wire::zero(r, 2 + n, r.size())) return refuse("output report 5: a non-zero byte after the packet");
  UpdatePacket packet{r[2], Bytes(r.begin() + 5, r.begin() + 5 + static_cast<std::ptrdiff_t>(length))};
  const auto& p = packet.payload;
  auto wrong = [&] { return refuse(fmt::format("update packet {} with a payload of {} bytes", packet.opcode, p.size())); };
  switch (packet.opcode) {
    case 1:   // START_REQ
    case 7:   // ABORT_REQ
    case 21:  // START_DATA_REQ
    case 22:  // IS_VALIDATION_DONE_REQ
    case 25:  // VERSION_REQ
    case 27:  // VERSION_EXTRA_REQ
      if (!p.empty()) return wrong();
      break;
    case 4:  // DATA: the last flag, then 1 to 249 image bytes
      // The flag counts towards the size, so the payload is 2 to 250 bytes, and a DATA packet
      // without image bytes is refused even when it is the last.
      if (p.size() < 2 || p.size() > 1 + kLargestChunk) return wrong();
      if (p[0] > 1) return refuse(fmt::format("update packet 4 with last flag {}", p[0]));
      break;
    case 12:  // TRANSFER_COMPLETE_RES
    case 14:  // IN_PROGRESS_RES
    case 16:  // COMMIT_CFM
      if (p.size() != 1) return wrong();
      if (p[0] != 0) return refuse(fmt::format("update packet {} with {:#04x}", packet.opcode, p[0]));
      break;
    case 19:  // SYNC_REQ: the file identifier
      if (p.size() != 4) return wrong();
      break;
    case 31:  // ERROR_WARN_RES: the code acknowledged
      if (p.size() != 2) return wrong();
      break;
    default: return refuse(fmt::format("update packet with opcode {}", packet.opcode));
  }
  return packet;
}

tamri::expected<ControlRequest, Refusal> decode_control_report(std::span<const std::uint8_t> r) {
  if (r.size() != kControlSize) return refuse(fmt::format("control report of {} bytes", r.size()));
  if (r[0] != 0x21) return refuse(fmt::format("control report with id {:#04x}", r[0]));
  if (r[1] != 2) return refuse(fmt::format("control frame of major {}", r[1]));
  if (r[2] != 1) return refuse(fmt::format("control frame of kind {} from the host", r[2]));
  ControlRequest request;
  request.opcode = r[3];
  request.request_id = wire::le16(r, 4);
  // Tested before the payload is looked at, so a request that gets through always has a non-zero
  // id.
  if (request.request_id == 0) return refuse("control request with id 0");
  if (r[6] != 0) return refuse(fmt::format("control request with status {:#04x}", r[6]));
  const std::size_t n = r[7];
  if (n > kControlPayload) return refuse(fmt::format("control request with length {}", n));
  if (!wire::zero(r, kControlHeader + n, r.size())) return refuse("control request: a non-zero byte after the payload");
  request.payload.assign(r.begin() + kControlHeader, r.begin() + static_cast<std::ptrdiff_t>(kControlHeader + n));
  return request;
}

// Returns nullopt when the payload is acceptable. An opcode not listed passes too, whatever its
// payload, so a pass does not mean that the opcode is known.
std::optional<Refusal> check_control_payload(const ControlRequest& request) {
  const auto& p = request.payload;
  auto wrong = [&] {
    return std::optional<Refusal>(fmt::format("control opcode {:#04x} with a payload of {} bytes", request.opcode, p.size()));
  };
  switch (request.opcode) {
    case 0x01:  // GET_INFO
    case 0x02:  // STATUS
    case 0x04:  // GET_PEER
    case 0x0A:  // GET_LOCAL_MIC_MUTE
    case 0x11:  // START_PAIRING
      if (!p.empty()) return wrong();
      return std::nullopt;
    case 0x03:  // STATUS, with [0x01]
      if (p.size() != 1) return wrong();
      if (p[0] != 0x01) return fmt::format("control opcode 0x03 with {:#04x}", p[0]);
      return std::nullopt;
    case 0x10:  // SET_MODE [mode, transport]
      if (p.size() != 2) return wrong();
      if (p[0] > 2) return fmt::format("SET_MODE with mode {}", p[0]);
      // The transport is 1 to 3, or 0xFF as the one value accepted outside that range.
      if (p[1] != 0xFF && (p[1] < 1 || p[1] > 3)) return fmt::format("SET_MODE with transport {:#04x}", p[1]);
      return std::nullopt;
    case 0x14:  // SET_LOCAL_MIC_MUTE [0x01, enabled]
      if (p.size() != 2) return wrong();
      if (p[0] != 0x01 || p[1] > 1) return fmt::format("SET_LOCAL_MIC_MUTE with {:#04x} {:#04x}", p[0], p[1]);
      return std::nullopt;
    default: return std::nullopt;
  }
}

tamri::expected<TunnelHostFrame, Refusal> decode_tunnel_report(std::span<const std::uint8_t> r) {
  // The rules of a host frame, in the order the dongle checks them.
  if (r.size() != kTunnelSize) return refuse(fmt::format("tunnel report of {} bytes", r.size()));
  if (r[0] != 0x23) return refuse(fmt::format("tunnel report with id {:#04x}", r[0]));
  if (r[1] != 2) return refuse(fmt::format("tunnel frame of version {}", r[1]));
  TunnelHostFrame f;
  f.kind = r[2];
  if (f.kind < 1 || f.kind > 3) return refuse(fmt::format("tunnel frame of kind {}", f.kind));
  if (f.kind == 3) return refuse("an EVENT frame from the host");
  f.sub_kind = r[3];
  if (f.sub_kind >= 3) return refuse(fmt::format("tunnel frame of sub-kind {}", f.sub_kind));
  // Only kinds 1 and 2 get this far: kind 1 must have sub-kind 0, and kind 2 must have sub-kind 1
  // or 2.
  if ((f.kind == 1) != (f.sub_kind == 0))
    return refuse(fmt::format("tunnel frame of kind {} with sub-kind {}", f.kind, f.sub_kind));
  f.flags = r[8];
  // DATA may use the two low flag bits; a kind 1 frame must leave the whole byte zero.
  if (f.kind == 2 ? f.flags > 3 : f.flags != 0) return refuse(fmt::format("tunnel frame of kind {} with flags {}", f.kind, f.flags));
  const std::size_t n = r[9];
  if (n > kTunnelPayload) return refuse(fmt::format("tunnel frame with length {}", n));
  if (f.kind == 2 && n == 0) return refuse("an empty DATA frame");
  if (!wire::zero(r, kTunnelHeader + n, r.size())) return refuse("tunnel frame: a non-zero byte after the payload");
  f.id = wire::le32(r, 4);
  if (f.id == 0) return refuse("tunnel frame with id 0");
  f.boot_nonce = wire::get_le(r, 10, 8);
  f.link = wire::le32(r, 18);
  // A zero nonce passes only on a kind 1 frame whose link is zero as well. Which operations may
  // use that form is settled in check_tunnel_ctrl.
  if (f.boot_nonce == 0 && (f.kind != 1 || f.link != 0)) return refuse("tunnel frame with boot nonce 0");
  if (f.kind == 2 && f.link == 0) return refuse("DATA frame with link value 0");
  // Flag bit 1 marks the last child, and only that one may be short. 100 bytes travel as 41, 41
  // and 18, with the bit set on the third.
  if (f.kind == 2 && (f.flags & 2) == 0 && n != kTunnelPayload)
    return refuse(fmt::format("DATA child of {} bytes that is not the last", n));
  f.payload.assign(r.begin() + kTunnelHeader, r.begin() + static_cast<std::ptrdiff_t>(kTunnelHeader + n));
  return f;
}

// Meant for kind 1 frames, which it does not verify itself. It takes the whole frame because OPEN
// and STATUS are also judged against the nonce and link of the header.
std::optional<Refusal> check_tunnel_ctrl(const TunnelHostFrame& f) {
  const auto& p = f.payload;
  if (p.empty()) return Refusal("a CTRL request without an operation");
  const std::uint8_t op = p[0];
  // Has to pass before any other test of an operation, since those index into the payload at fixed
  // offsets and the payload may be a single byte.
  auto sized = [&](std::size_t size) -> std::optional<Refusal> {
    if (p.size() != size) return fmt::format("CTRL op {:#04x} of {} bytes", op, p.size());
    return std::nullopt;
  };
  // The owner is the eight bytes after the operation, 1 to 8; the end of the range is exclusive.
  auto owner_set = [&]() -> std::optional<Refusal> {
    if (wire::zero(p, 1, 9)) return fmt::format("CTRL op {:#04x} with owner 0", op);
    return std::nullopt;
  };
  switch (op) {
    case 0x01: {  // OPEN: owner, target address, route, lease id
      // Operation 1, owner 8, address 6, route 1 and lease id 4 make 20 bytes.
      if (auto bad = sized(20)) return bad;
      if (auto bad = owner_set()) return bad;
      if (wire::all_of(p, 9, 15, 0xFF)) return Refusal("OPEN with the address FF:FF:FF:FF:FF:FF");
      if (p[15] != 1 && p[15] != 2) return fmt::format("OPEN on route {}", p[15]);
      if (f.boot_nonce == 0 || f.link == 0) return Refusal("OPEN without the boot nonce and ticket in its header");
      return std::nullopt;
    }
    case 0x02:  // CLOSE
    case 0x04:  // BEGIN
      if (auto bad = sized(9)) return bad;
      return owner_set();
    case 0x03: {  // STATUS: nonce, page, request word
      if (auto bad = sized(14)) return bad;
      if (wire::zero(p, 1, 9)) return Refusal("STATUS with nonce 0");
      const std::uint8_t page = p[9];
      const std::uint32_t word = wire::le32(p, 10);
      if (page == 1) {
        // Page 1 must repeat the header's link value in its request word, and that value cannot be
        // 0. Every other page must send a zero word.
        if (word != f.link || f.link == 0) return fmt::format("STATUS TX for {} in a frame of link {}", word, f.link);
      } else if (word != 0) {
        return fmt::format("STATUS page {} with request word {}", page, word);
      }
      // Pages 0 and 4 are asked without a boot pair, so both header fields must be zero; a nonce
      // alone is enough for a refusal.
      if ((page == 0 || page == 4) && (f.boot_nonce != 0 || f.link != 0))
        return fmt::format("STATUS page {} with a boot pair in its header", page);
      return std::nullopt;  // an unknown page is answered with a refusal
    }
    case 0x05:  // END: owner, lease id
      if (auto bad = sized(13)) return bad;
      if (auto bad = owner_set()) return bad;
      if (wire::le32(p, 9) == 0) return Refusal("END without a lease id");
      return std::nullopt;
    case 0x06:  // HEARTBEAT: owner, lease id or 0
      if (auto bad = sized(13)) return bad;
      // The lease id is left untested because 0 is allowed here, unlike in END.
      return owner_set();
    case 0x07: {  // STREAM_V2: owner, lease, version, largest parent, 0x20, 0x01
      if (auto bad = sized(18)) return bad;
      if (auto bad = owner_set()) return bad;
      if (wire::le32(p, 9) == 0) return Refusal("STREAM_V2 without a lease id");
      if (p[13] != 2) return fmt::format("STREAM_V2 of version {}", p[13]);
      const std::uint16_t logical = wire::le16(p, 14);
      if (logical < 14 || logical > 1024) return fmt::format("STREAM_V2 asking for parents of {} bytes", logical);
      if (p[16] != 0x20 || p[17] != 0x01) return fmt::format("STREAM_V2 ending {:#04x} {:#04x}", p[16], p[17]);
      return std::nullopt;
    }
    case 0x08: {  // batch: owner, lease, version, operation, batch, planned bytes
      if (auto bad = sized(23)) return bad;
      if (auto bad = owner_set()) return bad;
      if (wire::le32(p, 9) == 0 || wire::le32(p, 15) == 0) return Refusal("batch request with lease or batch 0");
      if (p[13] != 2) return fmt::format("batch request of version {}", p[13]);
      const std::uint8_t operation = p[14];
      if (operation < 1 || operation > 3) return fmt::format("batch operation {}", operation);
      // Operation 1 must announce a non-zero byte count, and operations 2 and 3 must send 0.
      // Operation 2 with 4096 planned bytes is refused, and so is operation 1 with none.
      if ((operation == 1) != (wire::le32(p, 19) != 0))
        return fmt::format("batch operation {} with {} planned bytes", operation, wire::le32(p, 19));
      return std::nullopt;
    }
    // An operation not listed is refused here, whereas check_control_payload lets an unlisted
    // opcode through.
    default: return fmt::format("CTRL op {:#04x}", op);
  }
}

}  // namespace tamri::sim
