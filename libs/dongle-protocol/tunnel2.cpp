// Tunnel frames, PDU cutting and reassembly, CTRL messages, STATUS pages and events.
#include "dongle-protocol/tunnel2.h"

#include <algorithm>

#include "dongle-protocol/wire_bytes.h"

namespace tamri::dongle_protocol {

using detail::all_equal;
using detail::all_zero;
using detail::read_be64;
using detail::read_le16;
using detail::read_le32;
using detail::read_le64;

// The argument is ignored, so every error value gives this one text.
std::string_view to_string(TunnelEncodeError) { return "tunnel2 payload over 41 bytes"; }

tl::expected<TunnelReport, TunnelEncodeError> encode_tunnel_frame(TunnelDirection direction,
                                                                  const TunnelFrame& f) {
  // Payload length is the one thing tested here. The caller must supply the other fields in a form
  // check_tunnel_frame accepts, for instance a counter other than 0.
  if (f.payload.size() > kTunnelMaxPayload) return tl::unexpected(TunnelEncodeError::PayloadTooLong);
  // Zero filling matters for short payloads: check_tunnel_frame refuses a frame with a non-zero
  // byte after its payload.
  TunnelReport r{};
  // The direction is part of the report id, and check_tunnel_frame rebuilds the same sum to refuse
  // a frame travelling the other way.
  r[0] = static_cast<std::uint8_t>(kTunnelReportBase + static_cast<std::uint8_t>(direction));
  r[1] = kTunnelVersion;
  r[2] = f.kind;
  r[3] = f.stream;
  detail::write_le32(r, 4, f.counter);
  r[8] = f.flags;
  r[9] = static_cast<std::uint8_t>(f.payload.size());
  // The boot nonce is little-endian, unlike the 64-bit owner inside CTRL payloads, which is
  // written big-endian.
  detail::write_le64(r, 10, f.boot_nonce);
  detail::write_le32(r, 18, f.session_id);
  std::copy(f.payload.begin(), f.payload.end(), r.begin() + kTunnelHeaderSize);
  return r;
}

tl::expected<TunnelReport, TunnelEncodeError> encode_ctrl_frame(std::uint32_t request_id, std::uint64_t boot_nonce,
                                                                std::uint32_t session_id,
                                                                std::span<const std::uint8_t> payload) {
  TunnelFrame f;
  f.payload.assign(payload.begin(), payload.end());
  // In a CTRL frame the counter field carries the request id, so an id of 0 would be refused as
  // ZERO_COUNTER by check_tunnel_frame. Stream and flags keep the defaults of TunnelFrame; the
  // check requires both to be 0 for this kind.
  f.counter = request_id;
  f.boot_nonce = boot_nonce;
  f.session_id = session_id;
  f.kind = tunnel_kind::ctrl;
  return encode_tunnel_frame(TunnelDirection::Host, f);
}

std::string_view to_string(FrameCheck check) {
  switch (check) {
    case FrameCheck::ExactReportLength: return "EXACT_REPORT_LENGTH";
    case FrameCheck::DirectionReportId: return "DIRECTION_REPORT_ID";
    case FrameCheck::UnsupportedMajor: return "UNSUPPORTED_MAJOR";
    case FrameCheck::UnknownKind: return "UNKNOWN_KIND";
    case FrameCheck::EventDirection: return "EVENT_DIRECTION";
    case FrameCheck::UnknownStream: return "UNKNOWN_STREAM";
    case FrameCheck::KindStreamMismatch: return "KIND_STREAM_MISMATCH";
    case FrameCheck::InvalidFlags: return "INVALID_FLAGS";
    case FrameCheck::PayloadLength: return "PAYLOAD_LENGTH";
    case FrameCheck::EmptyData: return "EMPTY_DATA";
    case FrameCheck::EmptyEvent: return "EMPTY_EVENT";
    case FrameCheck::NonzeroPadding: return "NONZERO_PADDING";
    case FrameCheck::ZeroCounter: return "ZERO_COUNTER";
    case FrameCheck::ZeroBootPair: return "ZERO_BOOT_PAIR";
    case FrameCheck::ZeroSession: return "ZERO_SESSION";
    case FrameCheck::NonCanonicalFragment: return "NON_CANONICAL_FRAGMENT";
  }
  return "UNKNOWN";
}

tl::expected<TunnelFrame, FrameCheck> check_tunnel_frame(TunnelDirection direction,
                                                         std::span<const std::uint8_t> b) {
  using tl::unexpected;
  const bool from_host = direction == TunnelDirection::Host;
  // The exact size comes first because all the fixed offsets below depend on it. The tests run in
  // a set order, so a frame with several faults reports the first one met.
  if (b.size() != kTunnelFrameSize) return unexpected(FrameCheck::ExactReportLength);
  if (b[0] != kTunnelReportBase + static_cast<std::uint8_t>(direction))
    return unexpected(FrameCheck::DirectionReportId);
  if (b[1] != kTunnelVersion) return unexpected(FrameCheck::UnsupportedMajor);
  const std::uint8_t kind = b[2];
  if (kind < tunnel_kind::ctrl || kind > tunnel_kind::event) return unexpected(FrameCheck::UnknownKind);
  if (kind == tunnel_kind::event && from_host) return unexpected(FrameCheck::EventDirection);
  const std::uint8_t stream = b[3];
  if (stream >= 3) return unexpected(FrameCheck::UnknownStream);
  // Stream 0 belongs to CTRL alone; data and event frames must use stream 1 or 2.
  if ((kind == tunnel_kind::ctrl) != (stream == 0)) return unexpected(FrameCheck::KindStreamMismatch);
  const std::uint8_t flags = b[8];
  const bool host_data = from_host && kind == tunnel_kind::data;
  // Only data from the host may carry flags, and only the values 0 to 3. In all other frames the
  // flags byte must be 0.
  if (host_data ? flags > 3 : flags != 0) return unexpected(FrameCheck::InvalidFlags);
  const std::size_t length = b[9];
  // This limit must precede the padding test, which uses the length to find where the padding
  // starts.
  if (length > kTunnelMaxPayload) return unexpected(FrameCheck::PayloadLength);
  if (kind == tunnel_kind::data && length == 0) return unexpected(FrameCheck::EmptyData);
  if (kind == tunnel_kind::event && length == 0) return unexpected(FrameCheck::EmptyEvent);
  // Everything after the payload must be zero, so a 5-byte payload is followed by zeros up to the
  // end of the report.
  if (!all_zero(b.subspan(kTunnelHeaderSize + length))) return unexpected(FrameCheck::NonzeroPadding);
  const std::uint32_t counter = read_le32(b, 4);
  if (counter == 0) return unexpected(FrameCheck::ZeroCounter);
  const std::uint64_t boot_nonce = read_le64(b, 10);
  const std::uint32_t session_id = read_le32(b, 18);
  // A zero boot nonce is allowed only in a CTRL frame whose session id is 0 too. A data frame with
  // both at 0 therefore reports ZERO_BOOT_PAIR and never reaches the session test.
  if (boot_nonce == 0 && (kind != tunnel_kind::ctrl || session_id != 0)) return unexpected(FrameCheck::ZeroBootPair);
  if (kind != tunnel_kind::ctrl && session_id == 0) return unexpected(FrameCheck::ZeroSession);
  // Only the last child of a host PDU may be shorter than 41 bytes: 100 bytes must arrive as 41,
  // 41 and 18. Data from the dongle is not held to this rule.
  if (host_data && (flags & tunnel_flag::last_child) == 0 && length != kTunnelMaxPayload)
    return unexpected(FrameCheck::NonCanonicalFragment);
  TunnelFrame f;
  // Only the declared length is copied, so the padding never reaches the users of the frame.
  f.payload.assign(b.begin() + kTunnelHeaderSize, b.begin() + kTunnelHeaderSize + length);
  f.counter = counter;
  f.boot_nonce = boot_nonce;
  f.session_id = session_id;
  f.kind = kind;
  f.stream = stream;
  f.flags = flags;
  return f;
}

std::string_view to_string(SplitError error) {
  switch (error) {
    case SplitError::InFlight: return "InFlight";
    case SplitError::NoGrant: return "NoGrant";
    case SplitError::Drained: return "Drained";
  }
  return "Drained";
}

std::uint32_t child_count(std::size_t length) {
  // An empty PDU still uses up one child number. last_child_within_grant in stream2.cpp counts the
  // same way, and the two must agree or the receipts would name other children than the frames
  // carry.
  if (length == 0) return 1;
  // Rounds up: 82 bytes need 2 children and 83 need 3.
  return static_cast<std::uint32_t>((length + kTunnelMaxPayload - 1) / kTunnelMaxPayload);
}

std::vector<TunnelFrame> split_stream_children(std::uint32_t first_child, std::uint64_t boot_nonce,
                                               std::uint32_t session_id, std::span<const std::uint8_t> pdu) {
  const std::uint32_t count = child_count(pdu.size());
  std::vector<TunnelFrame> children;
  children.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // count is ceil(size / 41) (1 for an empty PDU), so `at` never passes the end.
    const std::size_t at = static_cast<std::size_t>(i) * kTunnelMaxPayload;
    // The last piece takes whatever is left. For 100 bytes the pieces start at 0, 41 and 82 and
    // hold 41, 41 and 18 bytes.
    const std::size_t take = std::min(kTunnelMaxPayload, pdu.size() - at);
    TunnelFrame child;
    const auto piece = pdu.subspan(at, take);
    child.payload.assign(piece.begin(), piece.end());
    child.counter = first_child + i;  // the window keeps the numbering from wrapping
    child.boot_nonce = boot_nonce;
    child.session_id = session_id;
    child.kind = tunnel_kind::data;
    child.stream = 1;
    // Three children get first, none and last. A PDU that fits one child gets both flags on the
    // same frame, because i is 0 and i + 1 equals count.
    child.flags = static_cast<std::uint8_t>((i == 0 ? tunnel_flag::first_child : 0) |
                                            (i + 1 == count ? tunnel_flag::last_child : 0));
    children.push_back(std::move(child));
  }
  return children;
}

tl::expected<std::vector<TunnelFrame>, SplitError> split_parent_frames(PlainTxState& state,
                                                                       std::span<const std::uint8_t> pdu) {
  // next_child is 0 once the numbering has run out. This is tested before busy, so a state that
  // can number no more children is not reported as merely occupied.
  if (state.next_child == 0 || state.failed) return tl::unexpected(SplitError::Drained);
  if (state.busy) return tl::unexpected(SplitError::InFlight);
  // The 64-bit sum makes an overflow visible. From next_child 0xFFFFFFFF one child still fits,
  // while two would pass the end and give Drained.
  const std::uint64_t last = static_cast<std::uint64_t>(state.next_child) + child_count(pdu.size()) - 1;
  if (last > 0xFFFFFFFFULL) return tl::unexpected(SplitError::Drained);
  // The grant is inclusive: with next_child 10, a PDU of 100 bytes ends at child 12 and needs a
  // grant of at least 12. This refusal changes nothing, so the same PDU can be tried again after
  // the grant has grown.
  if (last > state.child_grant) return tl::unexpected(SplitError::NoGrant);
  auto children = split_stream_children(state.next_child, state.boot_nonce, state.session_id, pdu);
  // This function sets busy but does not clear it, so further calls return InFlight until the
  // caller resets it. The in-flight range below records which children the parent used.
  state.busy = true;
  state.first_in_flight = state.next_child;
  state.last_in_flight = static_cast<std::uint32_t>(last);
  state.next_child = static_cast<std::uint32_t>(last + 1);  // 0 after the last number: exhausted
  return children;
}

tl::expected<std::optional<std::vector<std::uint8_t>>, DataGap> accept_data_sequence(ReassemblyState& state,
                                                                                     const TunnelFrame& frame) {
  // An old counter is a duplicate and gives an empty optional, which is a success without data.
  // With next_expected 7, counter 6 yields nothing, 7 yields its payload and moves the state to 8,
  // and 9 yields a gap that names 7.
  if (frame.counter < state.next_expected) return std::optional<std::vector<std::uint8_t>>{};
  // A gap leaves next_expected alone, so the missing frame is still accepted when it arrives. The
  // frame that revealed the gap is not stored and has to come again.
  if (frame.counter > state.next_expected) return tl::unexpected(DataGap{state.next_expected});
  state.next_expected = frame.counter + 1;
  return std::optional<std::vector<std::uint8_t>>{frame.payload};
}

std::array<std::uint8_t, 20> encode_open_request(std::uint64_t owner, const std::optional<DongleId>& target,
                                                 std::uint8_t route, std::uint32_t lease_id) {
  std::array<std::uint8_t, 20> p{};
  p[0] = ctrl_op::open;
  // The owner is big-endian and the lease id at byte 16 little-endian, so the two need different
  // writers.
  detail::write_be64(p, 1, owner);
  // Without a target, bytes 9 to 14 stay zero, the form that decode_tunnel_address reads as no
  // address.
  if (target) {
    const auto wire = encode_wire_address(*target);
    std::copy(wire.begin(), wire.end(), p.begin() + 9);
  }
  p[15] = route;
  detail::write_le32(p, 16, lease_id);
  return p;
}

std::array<std::uint8_t, 9> encode_session_request(std::uint8_t op, std::uint64_t owner) {
  std::array<std::uint8_t, 9> p{};
  // The op is written as given, so one encoder serves every request that consists of an op and an
  // owner; choosing a fitting op is up to the caller.
  p[0] = op;
  detail::write_be64(p, 1, owner);
  return p;
}

std::array<std::uint8_t, 14> encode_status_request(std::uint64_t nonce, std::uint8_t page, std::uint32_t argument) {
  std::array<std::uint8_t, 14> p{};
  p[0] = ctrl_op::status;
  // Replies carry their nonce in the same byte order but one byte later, after the status.
  // parse_target_page refuses a nonce of 0, so a request for that page needs another value.
  detail::write_be64(p, 1, nonce);
  p[9] = page;
  detail::write_le32(p, 10, argument);
  return p;
}

std::array<std::uint8_t, 13> encode_lease_request(std::uint8_t op, std::uint64_t owner, std::uint32_t lease_id) {
  std::array<std::uint8_t, 13> p{};
  // Same layout as encode_session_request with the lease id added in bytes 9 to 12, little-endian.
  p[0] = op;
  detail::write_be64(p, 1, owner);
  detail::write_le32(p, 9, lease_id);
  return p;
}

std::optional<ShortReply> parse_short_reply(std::span<const std::uint8_t> r) {
  // Size is the only test. The first byte is handed back unchecked, and the caller has to compare
  // it with the op it sent.
  if (r.size() != 10) return std::nullopt;
  return ShortReply{r[0], r[1]};
}

std::optional<OpenReply> parse_open_reply(std::span<const std::uint8_t> r) {
  // A reply of any other length gives no value; the 10-byte short form goes through
  // parse_short_reply instead.
  if (r.size() != 14 || r[0] != ctrl_op::open) return std::nullopt;
  return OpenReply{r[1], read_be64(r, 2), read_le32(r, 10)};
}

std::optional<StatusReplyHeader> parse_status_reply_header(std::span<const std::uint8_t> r) {
  // A minimum length is enough here, and the status byte is not judged. That lets a caller read
  // the status of a refused request, which the page parsers answer with an error, and choose the
  // parser by the page number.
  if (r.size() < kStatusHeaderSize || r[0] != ctrl_op::status) return std::nullopt;
  return StatusReplyHeader{r[1], read_be64(r, 2), r[10]};
}

std::string_view to_string(PageCheck check) {
  switch (check) {
    case PageCheck::ExactPayloadLength: return "EXACT_PAYLOAD_LENGTH";
    case PageCheck::WrongCode: return "WRONG_CODE";
    case PageCheck::ZeroNonce: return "ZERO_NONCE";
    case PageCheck::EndRequiresLeaseId: return "END_REQUIRES_LEASE_ID";
    case PageCheck::AbsentPeerMustBeZero: return "ABSENT_PEER_MUST_BE_ZERO";
    case PageCheck::AbsentLimitsMustBeZero: return "ABSENT_LIMITS_MUST_BE_ZERO";
    case PageCheck::AcceptedValidNotBoolean: return "ACCEPTED_VALID_NOT_BOOLEAN";
    case PageCheck::AbsentAcceptedTupleMustBeZero: return "ABSENT_ACCEPTED_TUPLE_MUST_BE_ZERO";
    case PageCheck::AbsentPendingTupleMustBeZero: return "ABSENT_PENDING_TUPLE_MUST_BE_ZERO";
    case PageCheck::AbsentPendingControlMustBeZero: return "ABSENT_PENDING_CONTROL_MUST_BE_ZERO";
    case PageCheck::AbsentLastControlMustBeZero: return "ABSENT_LAST_CONTROL_MUST_BE_ZERO";
    case PageCheck::AbsentLeaseMustBeZero: return "ABSENT_LEASE_MUST_BE_ZERO";
    case PageCheck::WrongPageForPayloadType: return "WRONG_PAGE_FOR_PAYLOAD_TYPE";
    case PageCheck::NonOkStatusRequiresPrefixOnly: return "NON_OK_STATUS_REQUIRES_PREFIX_ONLY";
    case PageCheck::OkStatusRequiresFullPage: return "OK_STATUS_REQUIRES_FULL_PAGE";
    case PageCheck::WrongStatusCommand: return "WRONG_STATUS_COMMAND";
    case PageCheck::TargetUnknownSchema: return "TARGET_UNKNOWN_SCHEMA";
    case PageCheck::TargetNotBoolean: return "TARGET_NOT_BOOLEAN";
    case PageCheck::TargetUnknownReason: return "TARGET_UNKNOWN_REASON";
    case PageCheck::TargetAbsentMustBeZero: return "TARGET_ABSENT_MUST_BE_ZERO";
    case PageCheck::TargetInvalidReason: return "TARGET_INVALID_REASON";
    case PageCheck::TargetInvalidIdentity: return "TARGET_INVALID_IDENTITY";
    case PageCheck::TargetUnknownRoute: return "TARGET_UNKNOWN_ROUTE";
    case PageCheck::TargetInvalidTicket: return "TARGET_INVALID_TICKET";
  }
  return "UNKNOWN";
}

namespace {

std::span<const std::uint8_t, 6> six_at(std::span<const std::uint8_t> b, std::size_t at) {
  // first<6>() requires that six bytes remain after `at`. Callers meet this by checking the exact
  // size of the record beforehand.
  return b.subspan(at).first<6>();
}

bool known_target_reason(std::uint8_t reason) {
  // The list is closed: a reason that is not in it makes parse_target_page refuse the whole page,
  // so a new reason has to be added here before such pages are accepted.
  static constexpr std::uint8_t kAllowed[] = {0, 1, 4, 17, 18, 19, 20, 22, 23, 25, 32, 33, 34};
  return std::find(std::begin(kAllowed), std::end(kAllowed), reason) != std::end(kAllowed);
}

}  // namespace

tl::expected<CorePage, PageCheck> parse_core_status(std::span<const std::uint8_t> r) {
  using tl::unexpected;
  // The exact size is tested before any byte is read, since the offsets below rely on it.
  if (r.size() != kCorePageSize) return unexpected(PageCheck::ExactPayloadLength);
  if (r[0] != ctrl_op::status) return unexpected(PageCheck::WrongCode);
  if (r[10] != status_page::core) return unexpected(PageCheck::WrongPageForPayloadType);
  if (r[1] != 0) return unexpected(PageCheck::NonOkStatusRequiresPrefixOnly);
  const std::uint8_t flags = r[12];
  // Bit 0 of the flags announces the peer address in bytes 14 to 19, and bit 1 the limits in bytes
  // 20 to 24. A field that is not announced must be zero, so leftover data can't pass for a value.
  if ((flags & 0x01) == 0 && !all_zero(r.subspan(14, 6))) return unexpected(PageCheck::AbsentPeerMustBeZero);
  if ((flags & 0x02) == 0 && !all_zero(r.subspan(20, 5))) return unexpected(PageCheck::AbsentLimitsMustBeZero);
  CorePage page;
  page.byte11 = r[11];
  page.flags = flags;
  page.byte13 = r[13];
  // The flag alone does not promise an address: with bit 0 set, six 0x00 or six 0xFF bytes still
  // leave peer empty, so callers must test peer itself.
  if ((flags & 0x01) != 0) page.peer = decode_tunnel_address(six_at(r, 14));
  // Read whether or not bit 1 is set; when it is clear, the check above guarantees that both limit
  // fields come out as 0.
  page.limit_word = read_le32(r, 20);
  page.limit_byte = r[24];
  page.capabilities = read_le16(r, 25);
  page.open_ticket = read_le32(r, 27);
  page.core_tail = read_le32(r, 31);
  return page;
}

tl::expected<LeaseStatus, PageCheck> parse_lease_status(std::span<const std::uint8_t> r) {
  using tl::unexpected;
  if (r.size() != kLeasePageSize) return unexpected(PageCheck::ExactPayloadLength);
  if (r[0] != ctrl_op::status) return unexpected(PageCheck::WrongCode);
  if (r[10] != status_page::lease) return unexpected(PageCheck::WrongPageForPayloadType);
  if (r[1] != 0) return unexpected(PageCheck::NonOkStatusRequiresPrefixOnly);
  // State 0 means there is no lease, and bytes 12 to 35, from the lease id to the flag byte, must
  // then be zero. The tail at byte 36 is outside this range and may hold a value.
  if (r[11] == 0 && !all_zero(r.subspan(12, 24))) return unexpected(PageCheck::AbsentLeaseMustBeZero);
  LeaseStatus lease;
  lease.state = r[11];
  lease.lease_id = read_le32(r, 12);
  lease.owner = read_be64(r, 16);
  lease.lease_word = read_le32(r, 24);
  lease.lease_byte = r[28];
  // For an absent lease these bytes are zero, so peer comes out empty without a separate case.
  lease.peer = decode_tunnel_address(six_at(r, 29));
  lease.lease_flag_byte = r[35];
  lease.lease_tail = read_le32(r, 36);
  return lease;
}

tl::expected<TargetPage, PageCheck> parse_target_page(std::span<const std::uint8_t> r) {
  using tl::unexpected;
  if (r.size() != kTargetPageSize) return unexpected(PageCheck::ExactPayloadLength);
  // The nonce is tested before the op and the page number, so a page with several wrong fields
  // reports ZERO_NONCE first.
  if (read_be64(r, 2) == 0) return unexpected(PageCheck::ZeroNonce);
  if (r[0] != ctrl_op::status) return unexpected(PageCheck::WrongStatusCommand);
  if (r[1] != 0) return unexpected(PageCheck::NonOkStatusRequiresPrefixOnly);
  if (r[10] != status_page::target) return unexpected(PageCheck::WrongPageForPayloadType);
  if (r[11] != 1) return unexpected(PageCheck::TargetUnknownSchema);
  const std::uint8_t present = r[12], identity = r[13], route = r[20], available = r[21], reason = r[22],
                     upgrade = r[23];
  const std::uint32_t ticket = read_le32(r, 24);
  // The three bytes must be exactly 0 or 1, because the comparisons with 1 below would silently
  // read a 2 as false.
  if (present > 1 || available > 1 || upgrade > 1) return unexpected(PageCheck::TargetNotBoolean);
  if (!known_target_reason(reason)) return unexpected(PageCheck::TargetUnknownReason);
  const auto wire = six_at(r, 14);
  if (present == 1) {
    // Both "no address" patterns are refused here, so the decode_tunnel_address call further down
    // yields an address for every present target.
    if (identity != 1 || all_zero(wire) || all_equal(wire, 0xFF)) return unexpected(PageCheck::TargetInvalidIdentity);
    if (route != 1 && route != 2) return unexpected(PageCheck::TargetUnknownRoute);
    // Availability, reason and ticket must tell one story: an available target has reason 0 and a
    // non-zero ticket, an unavailable one has a reason and ticket 0. Reason 17 with ticket 0
    // passes when available is 0; reason 17 with ticket 5 does not.
    if ((reason == 0) != (available == 1)) return unexpected(PageCheck::TargetInvalidReason);
    if ((ticket != 0) != (available == 1)) return unexpected(PageCheck::TargetInvalidTicket);
  } else {
    // The two ranges cover bytes 13 to 21 and 23 to 27 and step over byte 22, the reason, which
    // must be 20 for an absent target. The word at byte 28 is not restricted.
    if (!all_zero(r.subspan(13, 9)) || !all_zero(r.subspan(23, 5))) return unexpected(PageCheck::TargetAbsentMustBeZero);
    if (reason != 20) return unexpected(PageCheck::TargetInvalidReason);
  }
  TargetPage page;
  page.ticket = ticket;
  page.target_word = read_le32(r, 28);
  page.identity_kind = identity;
  page.route = route;
  page.reason = reason;
  page.address = decode_tunnel_address(wire);
  page.present = present == 1;
  page.available = available == 1;
  page.upgrade = upgrade == 1;
  return page;
}

std::optional<TxStatus> parse_tx_status(std::span<const std::uint8_t> r) {
  // Unlike the pages above, a wrong record gives an empty result with no hint of which test
  // failed.
  if (r.size() != kTxPageSize || r[0] != ctrl_op::status || r[1] != 0 || r[10] != status_page::tx)
    return std::nullopt;
  const std::uint8_t state = r[11];
  const std::uint8_t accepted_valid = r[31];
  if (accepted_valid > 1) return std::nullopt;
  // Bytes 25 to 30 hold the last accepted child and its length. They must be zero when the valid
  // byte is 0, so callers should look at accepted_valid before using either field.
  if (accepted_valid == 0 && !all_zero(r.subspan(25, 6))) return std::nullopt;
  // Only states 2 and 3 may carry the two pending words in bytes 32 to 39; in any other state both
  // must be zero.
  if (state != 2 && state != 3 && !all_zero(r.subspan(32, 8))) return std::nullopt;
  TxStatus tx;
  tx.state = state;
  tx.failure_reason = r[12];
  tx.revision = read_le32(r, 13);
  tx.next_expected_child = read_le32(r, 17);
  tx.child_grant = read_le32(r, 21);
  tx.last_accepted_child = read_le32(r, 25);
  tx.accepted_length = read_le16(r, 29);
  tx.accepted_valid = accepted_valid == 1;
  tx.pending_a = read_le32(r, 32);
  tx.pending_b = read_le32(r, 36);
  return tx;
}

std::optional<LinkUp> parse_link_up(std::span<const std::uint8_t> p) {
  // The size is compared first, so an empty payload returns before p[0] is read. The other event
  // parsers below depend on the same order.
  if (p.size() != kLinkUpSize || p[0] != tunnel_event::link_up) return std::nullopt;
  LinkUp e;
  e.open_request_id = read_le32(p, 1);
  e.owner = read_be64(p, 5);
  // An empty peer does not reject the event, so the caller has to handle a link-up without an
  // address.
  e.peer = decode_tunnel_address(six_at(p, 13));
  e.max_frame = read_le16(p, 19);
  e.stream_frame_size = read_le16(p, 21);
  e.byte23 = p[23];
  e.grant_end = read_le32(p, 24);
  e.tail = read_le32(p, 28);
  return e;
}

std::optional<LinkDown> parse_link_down(std::span<const std::uint8_t> p) {
  if (p.size() != kLinkDownSize || p[0] != tunnel_event::link_down) return std::nullopt;
  // The 64-bit value at byte 6 is little-endian, like the boot nonce of the frame header and
  // unlike the big-endian owner in the link-up event.
  return LinkDown{p[1], read_le32(p, 2), read_le64(p, 6), read_le32(p, 14)};
}

std::optional<TxAccepted> parse_tx_accepted(std::span<const std::uint8_t> p) {
  if (p.size() != kTxAcceptedSize || p[0] != tunnel_event::tx_accepted) return std::nullopt;
  TxAccepted e;
  e.first_child = read_le32(p, 1);
  e.last_child = read_le32(p, 5);
  // First child, last child and this length are the three values match_tx_receipt compares with
  // the oldest receipt. Sixteen bits are enough for parents up to the stream limit of 1024 bytes.
  e.parent_length = read_le16(p, 9);
  e.value = read_le32(p, 11);
  e.child_grant = read_le32(p, 15);
  // The status is passed on without being judged, so a parsed event does not by itself mean that
  // the dongle took the parent.
  e.status = p[19];
  e.revision = read_le32(p, 20);
  return e;
}

std::optional<ControlComplete> parse_control_complete(std::span<const std::uint8_t> p) {
  if (p.size() != kControlCompleteSize || p[0] != tunnel_event::control_complete) return std::nullopt;
  ControlComplete e;
  e.request_id = read_le32(p, 1);
  // The request id before this field is little-endian and the owner big-endian, so the two reads
  // can't share a helper.
  e.owner = read_be64(p, 5);
  e.byte13 = p[13];
  // A non-zero status still parses; the caller matches the event to its request by request_id and
  // then judges the outcome.
  e.status = p[14];
  e.value = read_le32(p, 15);
  e.kind = p[19];
  e.tail = read_le32(p, 20);
  return e;
}

}  // namespace tamri::dongle_protocol
