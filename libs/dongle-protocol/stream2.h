// The tunnel's batched stream mode (STREAM_V2): the CTRL records that switch a session
// into stream mode and run batches, the CAPACITY and BATCH_DONE events, the reason codes
// of every refusal, and the send window of one batch. Pure: the caller owns the window,
// the timing and the retries.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace tamri::dongle_protocol {

inline constexpr std::uint8_t kStreamVersion = 2;
inline constexpr std::uint16_t kStreamLogicalRequest = 1024;  // the largest logical PDU the tunnel asks for

enum class StreamReasonCode : std::uint8_t {
  Refused = 0,  // the dongle's refusal, carrying its status byte
  StreamEnable38 = 1,
  StreamEnableShape = 2,
  StreamEnableLimits = 3,
  BatchScope = 4,
  BatchOperation = 5,
  ShortRefusal = 6,
  BatchReply41 = 7,
  BatchReplyShape = 8,
  BatchReplyScopePrefix = 9,
  IncompleteSuccess = 10,
  Capacity39 = 11,
  CapacityShape = 12,
  CapacityGrants = 13,
  Done34 = 14,
  DoneScopePrefix = 15,
  ScopeMismatch = 16,
  StaleGrant = 17,
  DeviceCounterAhead = 18,
  QueueLimit = 19,
  NoPendingReceipt = 20,
  FifoReceiptMismatch = 21,
  PrefixRollback = 22,
  PrefixAhead = 23,
  PrefixBytes = 24,
  BatchFailed = 25,
  BatchIncomplete = 26,
  Limits = 27,
};

struct StreamReason {
  StreamReasonCode code{StreamReasonCode::Refused};
  std::uint8_t status{0};  // only for Refused

  constexpr StreamReason() = default;
  constexpr StreamReason(StreamReasonCode c) : code(c) {}  // NOLINT: a code is a reason
  static constexpr StreamReason refused(std::uint8_t status) {
    StreamReason r(StreamReasonCode::Refused);
    r.status = status;
    return r;
  }

  friend bool operator==(const StreamReason&, const StreamReason&) = default;
};

// The code's name ("QUEUE_LIMIT"), or "REFUSED(0x1a)" for a refusal.
std::string stream_reason_text(StreamReason reason);

// [07][owner][lease id][02][logical][0x20][0x01]
std::array<std::uint8_t, 18> encode_stream_enable(std::uint64_t owner, std::uint32_t lease_id,
                                                  std::uint16_t logical = kStreamLogicalRequest);

struct EnableReply {
  std::uint64_t owner{0};
  std::uint32_t lease{0};
  std::uint16_t logical{0};  // largest parent PDU in bytes
  std::uint16_t native{0};   // child unit size
  std::uint8_t children{0};
  std::uint8_t initial_window{0};
  std::uint8_t max_window{0};
  std::uint8_t slots{0};
  std::uint32_t next_hid{0};   // the next child id
  std::uint32_t hid_grant{0};  // the highest child id granted
  std::uint16_t deadline_ms{0};
  std::uint32_t revision{0};

  friend bool operator==(const EnableReply&, const EnableReply&) = default;
};

// "EnableReply { owner: 1, lease: 7, logical: 1024, ... revision: 0 }"
std::string to_debug_string(const EnableReply& reply);

// The usable parent payload for a geometry, or none when the geometry is invalid: with
// u = native with its lowest bit cleared, 14 <= logical <= 1024, 10 <= u <= 250 and
// logical - 13 >= u - 8; the payload is logical - 13 rounded down to a multiple of u - 8.
std::optional<std::uint32_t> check_stream_geometry(std::uint16_t logical, std::uint16_t native);

tl::expected<EnableReply, StreamReason> parse_stream_enable_reply(std::span<const std::uint8_t> reply);

namespace batch_op {
inline constexpr std::uint8_t begin = 1;   // planned bytes = the batch's total, not 0
inline constexpr std::uint8_t status = 2;  // planned bytes 0
inline constexpr std::uint8_t cancel = 3;  // planned bytes 0
}  // namespace batch_op

namespace batch_state {
inline constexpr std::uint8_t active = 1;
inline constexpr std::uint8_t complete = 2;
inline constexpr std::uint8_t failed = 3;
inline constexpr std::uint8_t cancelled = 4;
}  // namespace batch_state

// [08][owner][lease][02][operation][batch][planned]
tl::expected<std::array<std::uint8_t, 23>, StreamReason> encode_batch_request(std::uint64_t owner, std::uint32_t lease,
                                                                             std::uint32_t batch, std::uint8_t operation,
                                                                             std::uint32_t planned);

struct BatchReply {
  std::uint64_t owner{0};
  std::uint8_t state{0};
  std::uint32_t lease{0};
  std::uint32_t batch{0};
  std::uint32_t planned{0};
  std::uint32_t accepted{0};
  std::uint32_t accepted_parent{0};
  std::uint32_t parent_grant{0};
  std::uint32_t revision{0};
  std::uint8_t slots{0};

  friend bool operator==(const BatchReply&, const BatchReply&) = default;
};

// "BatchReply { owner: 1, state: 1, lease: 7, ... slots: 4 }"
std::string to_debug_string(const BatchReply& reply);

tl::expected<BatchReply, StreamReason> parse_batch_reply(std::span<const std::uint8_t> reply);

struct Capacity {
  std::uint64_t owner{0};
  std::uint32_t lease{0};
  std::uint32_t batch{0};
  std::uint32_t accepted_parent{0};
  std::uint32_t parent_grant{0};
  std::uint32_t next_child{0};  // the dongle's next child id
  std::uint32_t child_grant{0};
  std::uint32_t revision{0};
  std::uint8_t slots{0};  // free slots

  friend bool operator==(const Capacity&, const Capacity&) = default;
};

struct BatchDone {
  std::uint64_t owner{0};
  std::uint32_t lease{0};
  std::uint32_t batch{0};
  std::uint8_t result{0};  // 0 success
  std::uint32_t planned{0};
  std::uint32_t accepted{0};
  std::uint32_t accepted_parents{0};
  std::uint32_t parent_grant{0};

  friend bool operator==(const BatchDone&, const BatchDone&) = default;
};

inline constexpr std::size_t kEnableReplySize = 38;
inline constexpr std::size_t kBatchReplySize = 41;
inline constexpr std::size_t kCapacitySize = 39;
inline constexpr std::size_t kBatchDoneSize = 34;
inline constexpr std::size_t kStreamRefusalSize = 10;

tl::expected<Capacity, StreamReason> parse_capacity(std::span<const std::uint8_t> payload);
tl::expected<BatchDone, StreamReason> parse_batch_done(std::span<const std::uint8_t> payload);

// One parent in flight, oldest first in the window's receipt queue.
struct AdmittedParent {
  std::uint64_t length{0};  // bytes of the parent PDU
  std::uint32_t parent{0};  // its number
  std::uint32_t first_child{0};
  std::uint32_t last_child{0};
  std::uint32_t logical{0};  // the counted (upgrade image) bytes it carries

  friend bool operator==(const AdmittedParent&, const AdmittedParent&) = default;
};

// The send window of one batch.
struct StreamWindow {
  std::uint64_t owner{0};
  std::uint32_t lease{0};
  std::uint32_t batch{0};
  std::uint32_t planned{0};
  std::uint32_t admitted_logical{0};
  std::uint32_t slots{1};  // parents allowed in flight, 1 to 4
  std::uint32_t next_child{0};
  std::uint32_t child_grant{0};
  std::uint32_t next_parent{1};
  std::uint32_t parent_grant{0};
  std::uint32_t accepted_logical{0};
  std::uint32_t accepted_parent{0};
  std::deque<AdmittedParent> receipts;

  friend bool operator==(const StreamWindow&, const StreamWindow&) = default;
};

// A fresh window; slots are clamped to 1..4.
StreamWindow init_stream_window(std::uint64_t owner, std::uint32_t lease, std::uint32_t batch, std::uint32_t planned,
                                std::uint32_t next_child, std::uint32_t child_grant, std::uint32_t slots);

// Whether a parent of `length` bytes finds a slot, a parent grant and a child grant.
bool parent_fits_window(const StreamWindow& window, std::uint64_t length);

// Queues the parent's receipt; every refusal is QUEUE_LIMIT and leaves the window as it was.
tl::expected<AdmittedParent, StreamReason> admit_parent(StreamWindow& window, std::uint64_t length,
                                                        std::uint32_t counted);

tl::expected<void, StreamReason> check_batch_scope(const StreamWindow& window, std::uint64_t owner,
                                                   std::uint32_t lease, std::uint32_t batch);

// On TX_ACCEPTED: pops the oldest receipt when it is the one the event names.
tl::expected<AdmittedParent, StreamReason> match_tx_receipt(StreamWindow& window, std::uint32_t first_child,
                                                            std::uint32_t last_child, std::uint64_t parent_length);

// On BATCH_DONE and a batch STATUS reply: pops the receipts the dongle has taken.
tl::expected<std::vector<AdmittedParent>, StreamReason> advance_batch_prefix(StreamWindow& window,
                                                                             std::uint32_t accepted_parents,
                                                                             std::uint32_t accepted_bytes);

// On BATCH_DONE: the receipts it completes. A refusal leaves the window as it was.
tl::expected<std::vector<AdmittedParent>, StreamReason> check_batch_done(StreamWindow& window, const BatchDone& done);

// A high-water mark kept per batch: the field keeps the larger value. One rule for every
// width the marks are kept in (32 bits per batch, 64 for the stream window's count of
// parents in flight).
template <std::unsigned_integral Mark>
void raise_batch_high_water(Mark& field, std::type_identity_t<Mark> value) {
  if (value > field) field = value;
}

}  // namespace tamri::dongle_protocol
