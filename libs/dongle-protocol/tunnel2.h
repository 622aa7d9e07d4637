// The dongle's tunnel collection (Output report 0x23, Input report 0x24): the 63-byte
// tunnel frame and its checks, cutting a headset PDU into 41-byte DATA children, in-order
// reassembly, and the CTRL requests, replies, STATUS pages and events. Pure: the only
// state is the small sequence records the callers keep.
//
// Byte order: frame headers and CTRL numbers are little-endian, except the 64-bit owner
// (session) and STATUS nonce values, which travel most significant byte first in every
// record that carries them, so the same 8 bytes compare equal everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dongle-protocol/dongle_id.h"

namespace tamri::dongle_protocol {

inline constexpr std::size_t kTunnelFrameSize = 63;
inline constexpr std::size_t kTunnelHeaderSize = 22;
inline constexpr std::size_t kTunnelMaxPayload = 41;
inline constexpr std::uint8_t kTunnelReportBase = 0x23;  // + direction
inline constexpr std::uint8_t kTunnelVersion = 2;

enum class TunnelDirection : std::uint8_t { Host = 0, Dongle = 1 };

namespace tunnel_kind {
inline constexpr std::uint8_t ctrl = 1;
inline constexpr std::uint8_t data = 2;
inline constexpr std::uint8_t event = 3;
}  // namespace tunnel_kind

// DATA flags: the first and the last child of a parent PDU.
namespace tunnel_flag {
inline constexpr std::uint8_t first_child = 0x01;
inline constexpr std::uint8_t last_child = 0x02;
}  // namespace tunnel_flag

using TunnelReport = std::array<std::uint8_t, kTunnelFrameSize>;

// One tunnel frame. `counter` is a CTRL request id or a DATA sequence number; `stream`
// is the sub-kind (0 for CTRL, 1 or 2 for DATA and EVENT); (`boot_nonce`, `session_id`)
// is the frame's boot pair: the dongle's boot nonce and the link value that the OPEN
// reply confirmed.
struct TunnelFrame {
  std::vector<std::uint8_t> payload;
  std::uint32_t counter{0};
  std::uint64_t boot_nonce{0};
  std::uint32_t session_id{0};
  std::uint8_t kind{0};
  std::uint8_t stream{0};
  std::uint8_t flags{0};

  friend bool operator==(const TunnelFrame&, const TunnelFrame&) = default;
};

enum class TunnelEncodeError : std::uint8_t { PayloadTooLong };

// "tunnel2 payload over 41 bytes"
std::string_view to_string(TunnelEncodeError error);

// The 63-byte report; a payload over 41 bytes is refused (callers cut PDUs first).
tl::expected<TunnelReport, TunnelEncodeError> encode_tunnel_frame(TunnelDirection direction,
                                                                  const TunnelFrame& frame);

// A CTRL request frame from the host: kind 1, sub-kind 0, flags 0.
tl::expected<TunnelReport, TunnelEncodeError> encode_ctrl_frame(std::uint32_t request_id, std::uint64_t boot_nonce,
                                                                std::uint32_t session_id,
                                                                std::span<const std::uint8_t> payload);

// Frame check results, numbered as the protocol numbers them.
enum class FrameCheck : std::uint8_t {
  ExactReportLength = 0,
  DirectionReportId = 1,
  UnsupportedMajor = 2,
  UnknownKind = 3,
  EventDirection = 4,
  UnknownStream = 5,
  KindStreamMismatch = 6,
  InvalidFlags = 7,
  PayloadLength = 8,
  EmptyData = 9,
  EmptyEvent = 10,
  NonzeroPadding = 11,
  ZeroCounter = 12,
  ZeroBootPair = 13,
  ZeroSession = 14,
  NonCanonicalFragment = 15,
};

// "EXACT_REPORT_LENGTH", "DIRECTION_REPORT_ID", ... "NON_CANONICAL_FRAGMENT"
std::string_view to_string(FrameCheck check);

// Checks a report travelling in `direction` (the tunnel reader uses Dongle), rules in
// their numbered order; the first broken rule is the answer.
tl::expected<TunnelFrame, FrameCheck> check_tunnel_frame(TunnelDirection direction,
                                                         std::span<const std::uint8_t> report);

// The sender's numbering of plain DATA children on one open link.
struct PlainTxState {
  bool busy{false};  // a parent is in flight
  std::uint32_t first_in_flight{0};
  std::uint32_t last_in_flight{0};
  std::uint64_t boot_nonce{0};
  std::uint32_t session_id{0};
  std::uint32_t next_child{1};   // 0: numbering exhausted
  std::uint32_t child_grant{0};  // highest child number the dongle accepts
  std::uint32_t revision{0};     // of the last applied receipt
  bool failed{false};            // the link is closed for sending

  friend bool operator==(const PlainTxState&, const PlainTxState&) = default;
};

enum class SplitError : std::uint8_t { InFlight = 0, NoGrant = 1, Drained = 2 };

// "InFlight", "NoGrant", "Drained"
std::string_view to_string(SplitError error);

// Number of 41-byte children of a PDU of `length` bytes (at least 1).
std::uint32_t child_count(std::size_t length);

// Cuts one PDU into DATA children numbered from `state.next_child`; on success marks the
// parent in flight and advances the numbering. A refusal leaves `state` unchanged.
tl::expected<std::vector<TunnelFrame>, SplitError> split_parent_frames(PlainTxState& state,
                                                                       std::span<const std::uint8_t> pdu);

// The stream path's cut: no window checks, nothing kept.
std::vector<TunnelFrame> split_stream_children(std::uint32_t first_child, std::uint64_t boot_nonce,
                                               std::uint32_t session_id, std::span<const std::uint8_t> pdu);

// The receiver's next expected DATA sequence number on one open link.
struct ReassemblyState {
  std::uint32_t next_expected{1};
};

struct DataGap {
  std::uint32_t expected{0};

  friend bool operator==(const DataGap&, const DataGap&) = default;
};

// A DATA frame taken in sequence order: the payload of the next frame in order (the
// expected number moves past it), none for a repeat, or the gap, carrying the number
// that was expected.
tl::expected<std::optional<std::vector<std::uint8_t>>, DataGap> accept_data_sequence(ReassemblyState& state,
                                                                                     const TunnelFrame& frame);

// CTRL operations.
namespace ctrl_op {
inline constexpr std::uint8_t open = 0x01;
inline constexpr std::uint8_t close = 0x02;
inline constexpr std::uint8_t status = 0x03;
inline constexpr std::uint8_t begin = 0x04;
inline constexpr std::uint8_t end = 0x05;
inline constexpr std::uint8_t heartbeat = 0x06;
inline constexpr std::uint8_t stream_v2 = 0x07;
inline constexpr std::uint8_t batch = 0x08;
}  // namespace ctrl_op

namespace status_page {
inline constexpr std::uint8_t core = 0;
inline constexpr std::uint8_t tx = 1;
inline constexpr std::uint8_t lease = 3;
inline constexpr std::uint8_t target = 4;
}  // namespace status_page

// The routes a tunnel session runs on (OPEN requests, TARGET pages).
namespace route {
inline constexpr std::uint8_t classic = 1;
inline constexpr std::uint8_t le = 2;
}  // namespace route

// Capability bits of the STATUS CORE page.
namespace core_capability {
inline constexpr std::uint16_t route_classic = 0x0001;    // sessions may open on the Classic route
inline constexpr std::uint16_t headset_upgrade = 0x0002;  // the target can take a headset update
inline constexpr std::uint16_t route_le = 0x0004;         // sessions may open on the LE route
inline constexpr std::uint16_t target_page = 0x0008;      // the TARGET page is offered
inline constexpr std::uint16_t stream_mode = 0x0030;      // stream mode is offered: both bits set
}  // namespace core_capability

// BEGIN refusal statuses whose cause the host tells the user apart.
namespace begin_status {
inline constexpr std::uint8_t call_active = 0x19;  // the headset is in a call
inline constexpr std::uint8_t updating = 0x21;     // another update holds the lease
}  // namespace begin_status

// OPEN reply statuses other than the accepting 0 and 1.
namespace open_status {
inline constexpr std::uint8_t no_link = 32;
inline constexpr std::uint8_t updating = 33;
inline constexpr std::uint8_t stale = 34;
}  // namespace open_status

// [01][owner][target address, six 0x00 when none][route][lease id]
std::array<std::uint8_t, 20> encode_open_request(std::uint64_t owner, const std::optional<DongleId>& target,
                                                 std::uint8_t route, std::uint32_t lease_id);
// [op][owner]: CLOSE 0x02, BEGIN 0x04
std::array<std::uint8_t, 9> encode_session_request(std::uint8_t op, std::uint64_t owner);
// [03][nonce][page][argument]
std::array<std::uint8_t, 14> encode_status_request(std::uint64_t nonce, std::uint8_t page, std::uint32_t argument);
// [op][owner][lease id]: END 0x05, HEARTBEAT 0x06 (lease id 0 for the session's own)
std::array<std::uint8_t, 13> encode_lease_request(std::uint8_t op, std::uint64_t owner, std::uint32_t lease_id);

struct ShortReply {
  std::uint8_t op{0};
  std::uint8_t status{0};
  friend bool operator==(const ShortReply&, const ShortReply&) = default;
};

struct OpenReply {
  std::uint8_t status{0};
  std::uint64_t owner{0};
  std::uint32_t session_id{0};  // the link value the new link's frames carry
  friend bool operator==(const OpenReply&, const OpenReply&) = default;
};

struct StatusReplyHeader {
  std::uint8_t status{0};
  std::uint64_t nonce{0};
  std::uint8_t page{0};
  friend bool operator==(const StatusReplyHeader&, const StatusReplyHeader&) = default;
};

std::optional<ShortReply> parse_short_reply(std::span<const std::uint8_t> reply);
std::optional<OpenReply> parse_open_reply(std::span<const std::uint8_t> reply);
std::optional<StatusReplyHeader> parse_status_reply_header(std::span<const std::uint8_t> reply);

// Check codes of the STATUS pages; their names travel in error texts.
enum class PageCheck : std::uint8_t {
  ExactPayloadLength = 0,
  WrongCode = 1,
  ZeroNonce = 2,
  EndRequiresLeaseId = 3,
  AbsentPeerMustBeZero = 4,
  AbsentLimitsMustBeZero = 5,
  AcceptedValidNotBoolean = 6,
  AbsentAcceptedTupleMustBeZero = 7,
  AbsentPendingTupleMustBeZero = 8,
  AbsentPendingControlMustBeZero = 9,
  AbsentLastControlMustBeZero = 10,
  AbsentLeaseMustBeZero = 11,
  WrongPageForPayloadType = 12,
  NonOkStatusRequiresPrefixOnly = 13,
  OkStatusRequiresFullPage = 14,
  WrongStatusCommand = 15,
  TargetUnknownSchema = 16,
  TargetNotBoolean = 17,
  TargetUnknownReason = 18,
  TargetAbsentMustBeZero = 19,
  TargetInvalidReason = 20,
  TargetInvalidIdentity = 21,
  TargetUnknownRoute = 22,
  TargetInvalidTicket = 23,
};

// "EXACT_PAYLOAD_LENGTH", "WRONG_CODE", ... "TARGET_INVALID_TICKET"
std::string_view to_string(PageCheck check);

inline constexpr std::size_t kStatusHeaderSize = 11;
inline constexpr std::size_t kCorePageSize = 35;
inline constexpr std::size_t kTxPageSize = 40;
inline constexpr std::size_t kLeasePageSize = 40;
inline constexpr std::size_t kTargetPageSize = 32;

// STATUS CORE page (page 0). The boot nonce is in the reply frame's header, not here.
struct CorePage {
  std::uint8_t byte11{0};
  std::uint8_t flags{0};  // bit 0 peer present, bit 1 limits present
  std::uint8_t byte13{0};
  std::optional<DongleId> peer;
  std::uint32_t limit_word{0};
  std::uint8_t limit_byte{0};
  std::uint16_t capabilities{0};  // 0x1/0x4 routes, 0x8 TARGET page, 0x30 stream mode
  std::uint32_t open_ticket{0};
  std::uint32_t core_tail{0};
  friend bool operator==(const CorePage&, const CorePage&) = default;
};

// STATUS LEASE page (page 3).
struct LeaseStatus {
  std::uint64_t owner{0};  // the owner of the channel that holds the lease
  std::uint32_t lease_id{0};
  std::uint32_t lease_word{0};
  std::uint32_t lease_tail{0};
  std::uint8_t state{0};  // 0 no lease, 2 active
  std::uint8_t lease_byte{0};
  std::uint8_t lease_flag_byte{0};
  std::optional<DongleId> peer;
  friend bool operator==(const LeaseStatus&, const LeaseStatus&) = default;
};

// STATUS TARGET page (page 4).
struct TargetPage {
  std::uint32_t ticket{0};
  std::uint32_t target_word{0};
  std::uint8_t identity_kind{0};
  std::uint8_t route{0};   // 1 Classic, 2 LE
  std::uint8_t reason{0};  // why no OPEN may be attempted; 0 when available
  std::optional<DongleId> address;
  bool present{false};
  bool available{false};  // the ticket is valid
  bool upgrade{false};
  friend bool operator==(const TargetPage&, const TargetPage&) = default;
};

// STATUS TX page (page 1).
struct TxStatus {
  std::uint8_t state{0};           // 2, 3 a control is pending; 4 failed flag; 5 TX failed
  std::uint8_t failure_reason{0};  // read when the state is 5
  std::uint32_t revision{0};
  std::uint32_t next_expected_child{0};
  std::uint32_t child_grant{0};
  std::uint32_t last_accepted_child{0};
  std::uint16_t accepted_length{0};
  bool accepted_valid{false};
  std::uint32_t pending_a{0};
  std::uint32_t pending_b{0};
  friend bool operator==(const TxStatus&, const TxStatus&) = default;
};

tl::expected<CorePage, PageCheck> parse_core_status(std::span<const std::uint8_t> reply);
tl::expected<LeaseStatus, PageCheck> parse_lease_status(std::span<const std::uint8_t> reply);
tl::expected<TargetPage, PageCheck> parse_target_page(std::span<const std::uint8_t> reply);
std::optional<TxStatus> parse_tx_status(std::span<const std::uint8_t> reply);

namespace tunnel_event {
inline constexpr std::uint8_t link_up = 1;
inline constexpr std::uint8_t link_down = 2;
inline constexpr std::uint8_t tx_accepted = 3;
inline constexpr std::uint8_t control_complete = 4;
inline constexpr std::uint8_t capacity = 5;
inline constexpr std::uint8_t batch_done = 6;
}  // namespace tunnel_event

struct LinkUp {
  std::uint32_t open_request_id{0};
  std::uint64_t owner{0};
  std::optional<DongleId> peer;
  std::uint16_t max_frame{0};
  std::uint16_t stream_frame_size{0};
  std::uint8_t byte23{0};
  std::uint32_t grant_end{0};  // highest DATA sequence number granted
  std::uint32_t tail{0};
  friend bool operator==(const LinkUp&, const LinkUp&) = default;
};

struct LinkDown {
  std::uint8_t reason{0};
  std::uint32_t value_a{0};
  std::uint64_t value_64{0};
  std::uint32_t value_b{0};
  friend bool operator==(const LinkDown&, const LinkDown&) = default;
};

struct TxAccepted {
  std::uint32_t first_child{0};
  std::uint32_t last_child{0};
  std::uint16_t parent_length{0};
  std::uint32_t value{0};
  std::uint32_t child_grant{0};
  std::uint8_t status{0};  // 4: the dongle's transmitter failed
  std::uint32_t revision{0};
  friend bool operator==(const TxAccepted&, const TxAccepted&) = default;
};

struct ControlComplete {
  std::uint32_t request_id{0};  // the id under which the host waits
  std::uint64_t owner{0};
  std::uint8_t byte13{0};
  std::uint8_t status{0};
  std::uint32_t value{0};  // the lease id of a lease BEGIN
  std::uint8_t kind{0};    // 2 for a lease
  std::uint32_t tail{0};
  friend bool operator==(const ControlComplete&, const ControlComplete&) = default;
};

inline constexpr std::size_t kLinkUpSize = 32;
inline constexpr std::size_t kLinkDownSize = 18;
inline constexpr std::size_t kTxAcceptedSize = 24;
inline constexpr std::size_t kControlCompleteSize = 24;

// Each demands its exact length and event code; anything else is none.
std::optional<LinkUp> parse_link_up(std::span<const std::uint8_t> payload);
std::optional<LinkDown> parse_link_down(std::span<const std::uint8_t> payload);
std::optional<TxAccepted> parse_tx_accepted(std::span<const std::uint8_t> payload);
std::optional<ControlComplete> parse_control_complete(std::span<const std::uint8_t> payload);

}  // namespace tamri::dongle_protocol
