// Version 2 control frames and the decoders of the dongle's reply and event records.
#include "dongle-protocol/v2.h"

#include <fmt/format.h>

#include "dongle-protocol/wire_bytes.h"

namespace tamri::dongle_protocol {

using detail::read_le16;
using detail::read_le32;

// The number in parentheses depends on the kind. It is a byte count for PayloadTooLong and
// Truncated, the claimed payload length for BadLength, and the offending byte in decimal for the
// others, so a report id of 0x24 reads "WrongReportId(36)".
std::string to_string(const FrameError& e) {
  switch (e.kind) {
    case FrameErrorKind::ZeroRequestId: return "ZeroRequestId";
    case FrameErrorKind::PayloadTooLong: return fmt::format("PayloadTooLong({})", e.value);
    case FrameErrorKind::Truncated: return fmt::format("Truncated({})", e.value);
    case FrameErrorKind::WrongReportId: return fmt::format("WrongReportId({})", e.value);
    case FrameErrorKind::UnsupportedMajor: return fmt::format("UnsupportedMajor({})", e.value);
    case FrameErrorKind::WrongKind: return fmt::format("WrongKind({})", e.value);
    case FrameErrorKind::BadLength: return fmt::format("BadLength({})", e.value);
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default, which
  // lets the compiler warn when a new kind lacks a case.
  return "FrameError";
}

std::string to_string(const PayloadError& e) {
  switch (e.kind) {
    // Doubled braces are fmt's escape for literal ones: need 48 and got 10 print as "TooShort {
    // need: 48, got: 10 }".
    case PayloadErrorKind::TooShort: return fmt::format("TooShort {{ need: {}, got: {} }}", e.need, e.got);
    case PayloadErrorKind::BadMagic: return "BadMagic";
    case PayloadErrorKind::UnsupportedMajor: return fmt::format("UnsupportedMajor({})", e.value);
    case PayloadErrorKind::UnsupportedSchema: return fmt::format("UnsupportedSchema({})", e.value);
    case PayloadErrorKind::BadValue: return fmt::format("BadValue({})", e.value);
  }
  return "PayloadError";
}

// Refuses a zero request id first, then an oversized payload, before anything is written. The size
// check has to precede the copy, which does no bounds checking of its own.
tl::expected<ControlReport, FrameError> encode_control_frame(std::uint8_t op, std::uint16_t request_id,
                                                             std::span<const std::uint8_t> payload) {
  if (request_id == 0) return tl::unexpected(FrameError{FrameErrorKind::ZeroRequestId});
  if (payload.size() > kMaxControlPayload)
    return tl::unexpected(FrameError{FrameErrorKind::PayloadTooLong, payload.size()});
  // Value-initialised, so the bytes after a short payload go out as zeros; the length in byte 7
  // tells the receiver where the payload ends.
  ControlReport frame{};
  frame[0] = kControlOutputReport;
  frame[1] = kControlMajor;
  frame[2] = frame_kind::request;
  frame[3] = op;
  detail::write_le16(frame, 4, request_id);
  // decode_control_frame reads this position as the status of a reply; a request carries zero
  // here.
  frame[6] = 0;
  frame[7] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + kControlHeaderSize);
  return frame;
}

// Checks run from the outside in, and the first failure is the answer. The size check leads
// because the later ones index into the header. A nonzero status byte is not an error here: the
// frame is returned and the caller has to look at its status. A request id of zero is accepted
// too, unlike in encode_control_frame.
tl::expected<V2Frame, FrameError> decode_control_frame(std::span<const std::uint8_t> b) {
  if (b.size() < kControlHeaderSize) return tl::unexpected(FrameError{FrameErrorKind::Truncated, b.size()});
  if (b[0] != kControlInputReport) return tl::unexpected(FrameError{FrameErrorKind::WrongReportId, b[0]});
  if (b[1] != kControlMajor) return tl::unexpected(FrameError{FrameErrorKind::UnsupportedMajor, b[1]});
  if (b[2] != frame_kind::response && b[2] != frame_kind::event)
    return tl::unexpected(FrameError{FrameErrorKind::WrongKind, b[2]});
  const std::size_t length = b[7];
  // The length byte comes from the device, so it is held against both the protocol limit and the
  // bytes actually received. Bytes after the declared payload are ignored, which lets padded
  // reports through.
  if (length > kMaxControlPayload || length + kControlHeaderSize > b.size())
    return tl::unexpected(FrameError{FrameErrorKind::BadLength, length});
  V2Frame frame;
  frame.payload.assign(b.begin() + kControlHeaderSize, b.begin() + kControlHeaderSize + length);
  frame.request_id = read_le16(b, 4);
  frame.kind = b[2];
  frame.opcode = b[3];
  frame.status = b[6];
  return frame;
}

std::string_view to_string(DongleMode mode) {
  switch (mode) {
    case DongleMode::Hq: return "hq";
    case DongleMode::Gaming: return "gaming";
    case DongleMode::Broadcast: return "broadcast";
  }
  return "unknown";
}

std::string_view to_string(TransportPolicy policy) {
  switch (policy) {
    case TransportPolicy::Classic: return "classic";
    case TransportPolicy::Le: return "le";
    case TransportPolicy::Auto: return "auto";
  }
  return "unknown";
}

// An absent transport still fills its byte, with kTransportNoChange, so the payload is two bytes
// in either case.
std::array<std::uint8_t, 2> encode_set_mode_payload(DongleMode mode, std::optional<TransportPolicy> transport) {
  return {static_cast<std::uint8_t>(mode),
          transport ? static_cast<std::uint8_t>(*transport) : kTransportNoChange};
}

std::array<std::uint8_t, 2> encode_set_local_mic_mute_payload(bool enabled) {
  return {0x01, static_cast<std::uint8_t>(enabled ? 1 : 0)};
}

namespace {

tl::unexpected<PayloadError> too_short(std::size_t need, std::size_t got) {
  return tl::unexpected(PayloadError{PayloadErrorKind::TooShort, need, got});
}

// A byte other than 0 or 1 becomes "not known" instead of failing the whole record.
std::optional<bool> tri_state(std::uint8_t b) {
  if (b == 0) return false;
  if (b == 1) return true;
  return std::nullopt;
}

}  // namespace

// The size is a minimum, so a longer record parses and its extra bytes are ignored. The magic is
// tested before the major version, so foreign data reports BadMagic and not a misleading version.
tl::expected<DongleInfo, PayloadError> parse_dongle_info(std::span<const std::uint8_t> p) {
  if (p.size() < kDongleInfoSize) return too_short(kDongleInfoSize, p.size());
  if (p[0] != 'T' || p[1] != 'A' || p[2] != 'M' || p[3] != 'R')
    return tl::unexpected(PayloadError{PayloadErrorKind::BadMagic});
  if (p[4] != 2) return tl::unexpected(PayloadError{.kind = PayloadErrorKind::UnsupportedMajor, .value = p[4]});
  DongleInfo info;
  info.protocol_major = p[4];
  // Only all three bytes at 0xFF mean that no version is given; FF 01 00 is still kept as a
  // version.
  if (!(p[6] == 0xFF && p[7] == 0xFF && p[8] == 0xFF)) info.firmware = FirmwareVersion{p[6], p[7], p[8]};
  info.variant = p[9];
  info.channel = p[10];
  info.trust = p[11];
  info.build = read_le32(p, 18);
  info.commands = read_le32(p, 28);
  info.codec_mask = read_le32(p, 32);
  info.capabilities = read_le32(p, 40);
  return info;
}

// Copies the fields raw: unknown modes and the all-ones "absent" values pass through unchanged.
// Use the present_ accessors for rate, bitrate and remembered, and the name functions below for
// the coded bytes.
tl::expected<DongleStatus, PayloadError> parse_dongle_status(std::span<const std::uint8_t> p) {
  if (p.size() < kDongleStatusSize) return too_short(kDongleStatusSize, p.size());
  DongleStatus s;
  s.sequence = read_le32(p, 0);
  s.flags = read_le32(p, 4);
  s.mode = p[8];
  s.transport_policy = p[9];
  s.requested_mode = p[10];
  s.requested_transport_policy = p[11];
  s.connection = p[13];
  s.active_transport = p[14];
  s.codec = p[15];
  s.activity = read_le16(p, 16);
  s.radio_rate_hz = read_le32(p, 24);
  s.bitrate = read_le32(p, 28);
  s.remembered = read_le16(p, 36);
  s.command_in_progress = p[39] != 0;
  s.in_progress_request_id = read_le16(p, 40);
  s.last_request_id = read_le16(p, 42);
  s.last_opcode = p[44];
  s.last_result = p[45];
  s.last_scope = p[46];
  s.last_reason = p[47];
  return s;
}

// Needs both the flag and a value other than all ones. A rate of 0 with the flag set counts as
// present.
std::optional<std::uint32_t> DongleStatus::present_radio_rate_hz() const {
  if (!flag(7) || radio_rate_hz == 0xFFFFFFFFU) return std::nullopt;
  return radio_rate_hz;
}

std::optional<std::uint32_t> DongleStatus::present_bitrate() const {
  if (!flag(8) || bitrate == 0xFFFFFFFFU) return std::nullopt;
  return bitrate;
}

// The marker is 0xFFFF here because the field is 16 bits wide; the 32-bit marker of the other two
// accessors could never match.
std::optional<std::uint16_t> DongleStatus::present_remembered() const {
  if (!flag(10) || remembered == 0xFFFF) return std::nullopt;
  return remembered;
}

tl::expected<PeerInfo, PayloadError> parse_peer_info(std::span<const std::uint8_t> p) {
  if (p.size() < kPeerInfoSize) return too_short(kPeerInfoSize, p.size());
  PeerInfo peer;
  const std::uint8_t flags = p[0];
  peer.connected = (flags & 0x01) != 0;
  peer.active_transport = p[1];
  // Address and name are filled only when their flag bits are set; otherwise bytes 2 to 7, or the
  // name bytes, are not looked at.
  if ((flags & 0x02) != 0) peer.address = decode_wire_address(p.subspan<2, 6>());
  if ((flags & 0x04) != 0) {
    // Caps the device's length byte so that an overlong value cannot widen the read. The subspan
    // is valid only while kPeerInfoSize covers 9 + kMaxPeerName bytes.
    const std::size_t length = std::min<std::size_t>(p[8], kMaxPeerName);
    peer.name = utf8_lossy(p.subspan(9, length));
  }
  return peer;
}

// Only the first two bytes can fail the parse. Bytes 3 and 5 count as false unless exactly 1. A
// record starting 01 01 02 01 00 00 03 gives enabled true, host_hid none, uac true, headset_hfp
// false, local_gate false and paths 3.
tl::expected<LocalMicMute, PayloadError> parse_local_mic_mute(std::span<const std::uint8_t> p) {
  if (p.size() < kLocalMicMuteSize) return too_short(kLocalMicMuteSize, p.size());
  if (p[0] != 1) return tl::unexpected(PayloadError{.kind = PayloadErrorKind::UnsupportedSchema, .value = p[0]});
  if (p[1] > 1) return tl::unexpected(PayloadError{.kind = PayloadErrorKind::BadValue, .value = p[1]});
  LocalMicMute mute;
  mute.enabled = p[1] == 1;
  mute.host_hid = tri_state(p[2]);
  mute.uac = p[3] == 1;
  mute.headset_hfp = tri_state(p[4]);
  mute.local_gate = p[5] == 1;
  mute.paths = p[6];
  return mute;
}

tl::expected<CompletionRecord, PayloadError> parse_completion(std::span<const std::uint8_t> p) {
  if (p.size() < kCompletionSize) return too_short(kCompletionSize, p.size());
  // Filled by position, so the field order of CompletionRecord must follow the wire order. The
  // values are not checked.
  return CompletionRecord{p[0], p[1], p[2]};
}

std::string to_debug_string(const LocalMicMute& m) {
  auto opt = [](const std::optional<bool>& v) -> std::string {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
  };
  return fmt::format("LocalMicMute {{ enabled: {}, host_hid: {}, uac: {}, headset_hfp: {}, local_gate: {}, paths: {} }}",
                     m.enabled, opt(m.host_hid), m.uac, opt(m.headset_hfp), m.local_gate, m.paths);
}

// Bit n stands for codec n, and the result is ascending. Bit 0, "none" in codec_name, and bits
// above 10 are skipped: mask 0x47 has bits 0, 1, 2 and 6 set and gives {1, 2, 6}. The loop bound
// has to grow along with the codec_name table.
std::vector<std::uint8_t> codec_list(std::uint32_t mask) {
  std::vector<std::uint8_t> codecs;
  for (std::uint8_t c = 1; c <= 10; ++c)
    if (((mask >> c) & 1U) != 0) codecs.push_back(c);
  return codecs;
}

// The codec number is the table index, so entries must keep their places; numbers past the end
// yield "unknown".
std::string_view codec_name(std::uint8_t codec) {
  static constexpr std::string_view kNames[] = {"none", "sbc",  "aptx", "aptx_hd", "aptx_adaptive", "aptx_lite",
                                                "lc3",  "le_aptx_adaptive", "msbc", "cvsd", "swb"};
  return codec < std::size(kNames) ? kNames[codec] : std::string_view{"unknown"};
}

std::string_view channel_name(std::uint8_t channel) {
  switch (channel) {
    case 1: return "test";
    case 2: return "production";
    default: return "unknown";
  }
}

// The range is checked before the cast, and an unrecognised byte gives none, not the text
// "unknown", so callers can tell it apart.
std::optional<std::string_view> mode_name(std::uint8_t mode) {
  if (mode > 2) return std::nullopt;
  return to_string(static_cast<DongleMode>(mode));
}

// Unlike modes, policies start at 1, so 0 gives none.
std::optional<std::string_view> transport_policy_name(std::uint8_t policy) {
  if (policy < 1 || policy > 3) return std::nullopt;
  return to_string(static_cast<TransportPolicy>(policy));
}

std::string_view connection_name(std::uint8_t connection) {
  static constexpr std::string_view kNames[] = {"disconnected", "pairing", "connecting", "connected", "disconnecting"};
  return connection < std::size(kNames) ? kNames[connection] : std::string_view{"unknown"};
}

std::string_view active_transport_name(std::uint8_t transport) {
  static constexpr std::string_view kNames[] = {"none", "classic", "le", "broadcast", "classic_voice"};
  return transport < std::size(kNames) ? kNames[transport] : std::string_view{"unknown"};
}

// The name sits in the top two bits of the activity word: 0x4000 gives index 1, "hq", and 0xC000
// gives 3, "lossless". Two bits cannot exceed the four entries, so no bounds check is needed; the
// lower 14 bits are ignored.
std::string_view adaptive_mode_name(std::uint16_t activity) {
  static constexpr std::string_view kNames[] = {"unknown", "hq", "low_latency", "lossless"};
  return kNames[(activity >> 14) & 0x3];
}


}  // namespace tamri::dongle_protocol
