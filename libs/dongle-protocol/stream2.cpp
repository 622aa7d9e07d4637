// Stream records (STREAM_V2 enable, batch requests and replies, CAPACITY, BATCH_DONE)
// and the send window of one batch.
#include "dongle-protocol/stream2.h"

#include <algorithm>

#include <fmt/format.h>

#include "dongle-protocol/tunnel2.h"
#include "dongle-protocol/wire_bytes.h"

namespace tamri::dongle_protocol {

using detail::read_be64;
using detail::read_le16;
using detail::read_le32;

std::string stream_reason_text(StreamReason reason) {
  switch (reason.code) {
    // The width of 4 includes the "0x", so a status of 10 prints as 0x0a, with both digits.
    case StreamReasonCode::Refused: return fmt::format("REFUSED({:#04x})", reason.status);
    case StreamReasonCode::StreamEnable38: return "STREAM_ENABLE38";
    case StreamReasonCode::StreamEnableShape: return "STREAM_ENABLE_SHAPE";
    case StreamReasonCode::StreamEnableLimits: return "STREAM_ENABLE_LIMITS";
    case StreamReasonCode::BatchScope: return "BATCH_SCOPE";
    case StreamReasonCode::BatchOperation: return "BATCH_OPERATION";
    case StreamReasonCode::ShortRefusal: return "SHORT_REFUSAL";
    case StreamReasonCode::BatchReply41: return "BATCH_REPLY41";
    case StreamReasonCode::BatchReplyShape: return "BATCH_REPLY_SHAPE";
    case StreamReasonCode::BatchReplyScopePrefix: return "BATCH_REPLY_SCOPE_PREFIX";
    case StreamReasonCode::IncompleteSuccess: return "INCOMPLETE_SUCCESS";
    case StreamReasonCode::Capacity39: return "CAPACITY39";
    case StreamReasonCode::CapacityShape: return "CAPACITY_SHAPE";
    case StreamReasonCode::CapacityGrants: return "CAPACITY_GRANTS";
    case StreamReasonCode::Done34: return "DONE34";
    case StreamReasonCode::DoneScopePrefix: return "DONE_SCOPE_PREFIX";
    case StreamReasonCode::ScopeMismatch: return "SCOPE_MISMATCH";
    case StreamReasonCode::StaleGrant: return "STALE_GRANT";
    case StreamReasonCode::DeviceCounterAhead: return "DEVICE_COUNTER_AHEAD";
    case StreamReasonCode::QueueLimit: return "QUEUE_LIMIT";
    case StreamReasonCode::NoPendingReceipt: return "NO_PENDING_RECEIPT";
    case StreamReasonCode::FifoReceiptMismatch: return "FIFO_RECEIPT_MISMATCH";
    case StreamReasonCode::PrefixRollback: return "PREFIX_ROLLBACK";
    case StreamReasonCode::PrefixAhead: return "PREFIX_AHEAD";
    case StreamReasonCode::PrefixBytes: return "PREFIX_BYTES";
    case StreamReasonCode::BatchFailed: return "BATCH_FAILED";
    case StreamReasonCode::BatchIncomplete: return "BATCH_INCOMPLETE";
    case StreamReasonCode::Limits: return "LIMITS";
  }
  // Reached only when code holds a value outside the enumerators, since each of them returns
  // above.
  return "UNKNOWN";
}

namespace {

using Reason = StreamReasonCode;

// StreamReason converts implicitly from a code, so callers pass a bare code and its status stays
// 0.
tl::unexpected<StreamReason> fail(StreamReason reason) { return tl::unexpected(reason); }

// The 10-byte refusal [op][status][owner]: a real refusal needs both a status and an owner.
StreamReason refusal(std::span<const std::uint8_t> r) {
  // Both callers have checked for exactly 10 bytes, so the status and the eight owner bytes exist.
  // Status 0x1A with a non-zero owner gives REFUSED(0x1a); the same status with owner 0 gives
  // SHORT_REFUSAL and drops the status.
  if (r[1] != 0 && read_be64(r, 2) != 0) return StreamReason::refused(r[1]);
  return Reason::ShortRefusal;
}

}  // namespace

std::array<std::uint8_t, 18> encode_stream_enable(std::uint64_t owner, std::uint32_t lease_id, std::uint16_t logical) {
  std::array<std::uint8_t, 18> p{};
  p[0] = ctrl_op::stream_v2;
  // The owner goes out big-endian while the other multi-byte fields are little-endian: owner 1
  // puts its 1 in p[8], and logical 1024 becomes 00 04 in p[14] and p[15].
  detail::write_be64(p, 1, owner);
  detail::write_le32(p, 9, lease_id);
  p[13] = kStreamVersion;
  detail::write_le16(p, 14, logical);
  p[16] = 0x20;
  p[17] = 0x01;
  return p;
}

std::string to_debug_string(const EnableReply& r) {
  return fmt::format(
      "EnableReply {{ owner: {}, lease: {}, logical: {}, native: {}, children: {}, initial_window: {}, "
      "max_window: {}, slots: {}, next_hid: {}, hid_grant: {}, deadline_ms: {}, revision: {} }}",
      r.owner, r.lease, r.logical, r.native, r.children, r.initial_window, r.max_window, r.slots, r.next_hid,
      r.hid_grant, r.deadline_ms, r.revision);
}

std::optional<std::uint32_t> check_stream_geometry(std::uint16_t logical, std::uint16_t native) {
  // An odd native size counts as the even one below it, so 251 gives 250 and 11 gives 10.
  const std::uint32_t unit = native & ~1U;
  // These ranges must hold before the subtractions below: they keep room at 1 or more and step at
  // 2 or more, so neither wraps and the remainder never divides by zero.
  if (logical < 14 || logical > 1024 || unit < 10 || unit > 250) return std::nullopt;
  const std::uint32_t room = logical - 13U;
  const std::uint32_t step = unit - 8U;
  // At least one whole step has to fit. Logical 14 leaves a room of 1, which is below even the
  // smallest step of 2, so it is refused for every native size.
  if (room < step) return std::nullopt;
  // With logical 1024 and native 251, room is 1011 and step is 242; 1011 % 242 is 43, so the
  // payload is 968.
  return room - room % step;
}

tl::expected<EnableReply, StreamReason> parse_stream_enable_reply(std::span<const std::uint8_t> r) {
  // A refusal is recognised by its size and op before the exact length test, which would otherwise
  // turn it into STREAM_ENABLE38 and lose the dongle's status.
  if (r.size() == kStreamRefusalSize && r[0] == ctrl_op::stream_v2) return fail(refusal(r));
  if (r.size() != kEnableReplySize) return fail(Reason::StreamEnable38);
  EnableReply e;
  e.owner = read_be64(r, 2);
  e.lease = read_le32(r, 12);
  e.logical = read_le16(r, 16);
  e.native = read_le16(r, 18);
  e.children = r[20];
  e.initial_window = r[21];
  e.max_window = r[22];
  e.slots = r[23];
  e.next_hid = read_le32(r, 24);
  e.hid_grant = read_le32(r, 28);
  e.deadline_ms = read_le16(r, 32);
  e.revision = read_le32(r, 34);
  // Shape covers the fixed bytes and the window counts. An initial window of 0 passes, because
  // max_window only has to be no smaller than it.
  if (r[0] != ctrl_op::stream_v2 || r[1] != 0 || r[10] != kStreamVersion || r[11] != 1 || e.children == 0 ||
      e.max_window < e.initial_window || e.slots < 1 || e.slots > 4)
    return fail(Reason::StreamEnableShape);
  // A grant of next_hid - 1 is valid and means no child may be sent yet: next_hid 5 accepts a
  // grant of 4 and refuses 3. The zero test on next_hid runs first, so the subtraction can't wrap.
  // Native 9 passes the range here but fails check_stream_geometry, where it becomes 8.
  if (e.owner == 0 || e.lease == 0 || e.logical < 14 || e.logical > 1024 || e.native < 9 || e.native > 251 ||
      e.next_hid == 0 || e.hid_grant < e.next_hid - 1 || !check_stream_geometry(e.logical, e.native))
    return fail(Reason::StreamEnableLimits);
  return e;
}

tl::expected<std::array<std::uint8_t, 23>, StreamReason> encode_batch_request(std::uint64_t owner, std::uint32_t lease,
                                                                             std::uint32_t batch, std::uint8_t operation,
                                                                             std::uint32_t planned) {
  if (owner == 0 || lease == 0 || batch == 0) return fail(Reason::BatchScope);
  // The last comparison ties the two arguments together: begin must come with a non-zero planned
  // count, and status and cancel must come with 0.
  if (operation < batch_op::begin || operation > batch_op::cancel || (operation == batch_op::begin) != (planned != 0))
    return fail(Reason::BatchOperation);
  std::array<std::uint8_t, 23> p{};
  p[0] = ctrl_op::batch;
  detail::write_be64(p, 1, owner);
  detail::write_le32(p, 9, lease);
  p[13] = kStreamVersion;
  p[14] = operation;
  detail::write_le32(p, 15, batch);
  detail::write_le32(p, 19, planned);
  return p;
}

std::string to_debug_string(const BatchReply& r) {
  return fmt::format(
      "BatchReply {{ owner: {}, state: {}, lease: {}, batch: {}, planned: {}, accepted: {}, accepted_parent: {}, "
      "parent_grant: {}, revision: {}, slots: {} }}",
      r.owner, r.state, r.lease, r.batch, r.planned, r.accepted, r.accepted_parent, r.parent_grant, r.revision,
      r.slots);
}

tl::expected<BatchReply, StreamReason> parse_batch_reply(std::span<const std::uint8_t> r) {
  // As with the enable reply, the short refusal has to be caught before the length test so that
  // its status survives.
  if (r.size() == kStreamRefusalSize && r[0] == ctrl_op::batch) return fail(refusal(r));
  if (r.size() != kBatchReplySize) return fail(Reason::BatchReply41);
  BatchReply b;
  b.owner = read_be64(r, 2);
  b.state = r[11];
  b.lease = read_le32(r, 12);
  b.batch = read_le32(r, 16);
  b.planned = read_le32(r, 20);
  b.accepted = read_le32(r, 24);
  b.accepted_parent = read_le32(r, 28);
  b.parent_grant = read_le32(r, 32);
  b.revision = read_le32(r, 36);
  b.slots = r[40];
  // States 0 and 5 pass as well as the four named in batch_state, so a caller can meet them. Slots
  // must be exactly 4 here, while the enable reply accepts 1 to 4.
  if (r[0] != ctrl_op::batch || r[1] != 0 || r[10] != kStreamVersion || b.state > 5 || b.slots != 4)
    return fail(Reason::BatchReplyShape);
  // A parent grant equal to accepted_parent is valid: it leaves no parent number open beyond those
  // already accepted.
  if (b.owner == 0 || b.lease == 0 || b.batch == 0 || b.planned == 0 || b.accepted > b.planned ||
      b.parent_grant < b.accepted_parent)
    return fail(Reason::BatchReplyScopePrefix);
  // A batch that claims to be complete must have taken all its bytes; planned 1000 with accepted
  // 990 is refused. Other states may report a partial count.
  if (b.state == batch_state::complete && b.accepted != b.planned) return fail(Reason::IncompleteSuccess);
  return b;
}

tl::expected<Capacity, StreamReason> parse_capacity(std::span<const std::uint8_t> p) {
  if (p.size() != kCapacitySize) return fail(Reason::Capacity39);
  Capacity c;
  // An event has no status byte after its code, so the owner starts at byte 1 here and at byte 2
  // in the replies.
  c.owner = read_be64(p, 1);
  c.lease = read_le32(p, 9);
  c.batch = read_le32(p, 13);
  c.accepted_parent = read_le32(p, 17);
  c.parent_grant = read_le32(p, 21);
  c.next_child = read_le32(p, 25);
  c.child_grant = read_le32(p, 29);
  c.revision = read_le32(p, 33);
  c.slots = p[37];
  // Zero slots is accepted, because this field counts the slots that are free at the moment.
  if (p[0] != tunnel_event::capacity || c.owner == 0 || c.lease == 0 || c.batch == 0 || c.slots > 4 ||
      p[38] != kStreamVersion)
    return fail(Reason::CapacityShape);
  // Both grants may stand just below the next number, which means nothing further may be sent.
  // next_child is tested for 0 before 1 is taken from it.
  if (c.parent_grant < c.accepted_parent || c.next_child == 0 || c.child_grant < c.next_child - 1)
    return fail(Reason::CapacityGrants);
  return c;
}

tl::expected<BatchDone, StreamReason> parse_batch_done(std::span<const std::uint8_t> p) {
  if (p.size() != kBatchDoneSize) return fail(Reason::Done34);
  BatchDone d;
  d.owner = read_be64(p, 1);
  d.lease = read_le32(p, 9);
  d.batch = read_le32(p, 13);
  d.result = p[17];
  d.planned = read_le32(p, 18);
  d.accepted = read_le32(p, 22);
  d.accepted_parents = read_le32(p, 26);
  d.parent_grant = read_le32(p, 30);
  if (p[0] != tunnel_event::batch_done || d.owner == 0 || d.lease == 0 || d.batch == 0 || d.planned == 0 ||
      d.accepted > d.planned)
    return fail(Reason::DoneScopePrefix);
  // Only a successful result has to account for all planned bytes. A non-zero result with a
  // partial count parses normally, and check_batch_done then answers BATCH_FAILED.
  if (d.result == 0 && d.accepted != d.planned) return fail(Reason::IncompleteSuccess);
  return d;
}

StreamWindow init_stream_window(std::uint64_t owner, std::uint32_t lease, std::uint32_t batch, std::uint32_t planned,
                                std::uint32_t next_child, std::uint32_t child_grant, std::uint32_t slots) {
  StreamWindow w;
  w.owner = owner;
  w.lease = lease;
  w.batch = batch;
  w.planned = planned;
  // A count of 0 becomes 1 and a count of 9 becomes 4.
  w.slots = std::clamp<std::uint32_t>(slots, 1, 4);
  w.next_child = next_child;
  w.child_grant = child_grant;
  // parent_grant is still 0 while next_parent starts at 1, so parent_fits_window refuses every
  // parent until the caller raises the parent grant.
  return w;
}

namespace {

// The last child id of a parent of `length` bytes, when it neither wraps nor passes the
// child grant. An empty parent still takes one id.
std::optional<std::uint32_t> last_child_within_grant(const StreamWindow& w, std::uint64_t length) {
  // Rounds up to whole child payloads of 41 bytes: 100 bytes need 3 children, so with next_child
  // 10 the last id is 12.
  const std::uint64_t count = length == 0 ? 1 : (length + kTunnelMaxPayload - 1) / kTunnelMaxPayload;
  // The sum is made in 64 bits so that an id past 0xFFFFFFFF shows up as too large instead of
  // wrapping to a small number that would pass the grant test.
  const std::uint64_t last = static_cast<std::uint64_t>(w.next_child) + count - 1;
  if (last > 0xFFFFFFFFULL || last > w.child_grant) return std::nullopt;
  return static_cast<std::uint32_t>(last);
}

// How many of the oldest receipts a report of (accepted parents, accepted bytes) takes.
tl::expected<std::size_t, StreamReason> prefix_length(const StreamWindow& w, std::uint32_t parents,
                                                      std::uint32_t bytes) {
  // Both figures are running totals for the whole batch, not increments, so a value below what the
  // window has already recorded is a step backwards.
  if (parents < w.accepted_parent || bytes < w.accepted_logical) return fail(Reason::PrefixRollback);
  const std::uint64_t k = parents - w.accepted_parent;
  // This bound must come before the loop, which indexes the receipts up to k.
  if (k > w.receipts.size()) return fail(Reason::PrefixAhead);
  std::uint64_t sum = w.accepted_logical;
  for (std::size_t i = 0; i < k; ++i) sum += w.receipts[i].logical;
  // The byte total has to end exactly on a parent boundary. With 2 parents and 300 bytes accepted
  // and receipts of 100 and 200 waiting, a report of 4 parents and 600 bytes takes both, while 3
  // parents and 600 bytes is refused.
  if (sum != bytes) return fail(Reason::PrefixBytes);
  return static_cast<std::size_t>(k);
}

std::vector<AdmittedParent> pop_prefix(StreamWindow& w, std::size_t k, std::uint32_t bytes) {
  // The receipts are copied out before the erase destroys them. The caller must have got k from
  // prefix_length, which keeps it within the queue.
  std::vector<AdmittedParent> taken(w.receipts.begin(), w.receipts.begin() + static_cast<std::ptrdiff_t>(k));
  w.receipts.erase(w.receipts.begin(), w.receipts.begin() + static_cast<std::ptrdiff_t>(k));
  w.accepted_logical = bytes;
  // When nothing is taken the last accepted parent number stays as it is, since taken has no last
  // element to read.
  if (!taken.empty()) w.accepted_parent = taken.back().parent;
  return taken;
}

}  // namespace

bool parent_fits_window(const StreamWindow& w, std::uint64_t length) {
  // The parent grant is inclusive: next_parent 3 fits a grant of 3. A full receipt queue refuses a
  // parent even when both grants have room.
  return w.receipts.size() < w.slots && w.next_parent <= w.parent_grant &&
         last_child_within_grant(w, length).has_value();
}

tl::expected<AdmittedParent, StreamReason> admit_parent(StreamWindow& w, std::uint64_t length, std::uint32_t counted) {
  // Every check runs before anything changes, so a refused parent leaves the window whole.
  if (!parent_fits_window(w, length)) return fail(Reason::QueueLimit);
  // The optional holds a value here because parent_fits_window has just made the same calculation
  // on the unchanged window.
  const std::uint32_t last = *last_child_within_grant(w, length);
  // A parent must carry at least one counted byte and may not push the batch past its plan: with
  // planned 1000 and 900 admitted, 100 is accepted and 101 refused. The 64-bit sum keeps a large
  // count from wrapping below the plan.
  if (counted == 0 || static_cast<std::uint64_t>(w.admitted_logical) + counted > w.planned)
    return fail(Reason::QueueLimit);
  // Neither numbering may wrap to 0 for the parent after this one.
  if (last == 0xFFFFFFFFU || w.next_parent == 0xFFFFFFFFU) return fail(Reason::QueueLimit);
  // The receipt takes next_parent and next_child before they move on, because match_tx_receipt
  // later compares these child ids with the dongle's event.
  const AdmittedParent receipt{length, w.next_parent, w.next_child, last, counted};
  w.receipts.push_back(receipt);
  w.next_child = last + 1;
  w.next_parent += 1;
  w.admitted_logical += counted;
  return receipt;
}

tl::expected<void, StreamReason> check_batch_scope(const StreamWindow& w, std::uint64_t owner, std::uint32_t lease,
                                                   std::uint32_t batch) {
  // All three must agree, so the same batch number under another lease or owner does not touch
  // this window.
  if (owner != w.owner || lease != w.lease || batch != w.batch) return fail(Reason::ScopeMismatch);
  return {};
}

tl::expected<AdmittedParent, StreamReason> match_tx_receipt(StreamWindow& w, std::uint32_t first_child,
                                                            std::uint32_t last_child, std::uint64_t parent_length) {
  // Calling front() on an empty deque is undefined, so this test has to come first.
  if (w.receipts.empty()) return fail(Reason::NoPendingReceipt);
  const AdmittedParent oldest = w.receipts.front();
  // Only the oldest receipt is compared; an event that names a later parent is refused and leaves
  // the queue intact.
  if (oldest.first_child != first_child || oldest.last_child != last_child || oldest.length != parent_length)
    return fail(Reason::FifoReceiptMismatch);
  w.receipts.pop_front();
  // These are the same totals that prefix_length starts from, so a parent taken here is not
  // counted again when a later report covers it. The counted bytes are added, not the PDU length.
  w.accepted_logical += oldest.logical;
  w.accepted_parent = oldest.parent;
  return oldest;
}

tl::expected<std::vector<AdmittedParent>, StreamReason> advance_batch_prefix(StreamWindow& w,
                                                                             std::uint32_t accepted_parents,
                                                                             std::uint32_t accepted_bytes) {
  auto k = prefix_length(w, accepted_parents, accepted_bytes);
  if (!k) return fail(k.error());
  // The window changes only at this point, after the whole report has been accepted.
  return pop_prefix(w, *k, accepted_bytes);
}

tl::expected<std::vector<AdmittedParent>, StreamReason> check_batch_done(StreamWindow& w, const BatchDone& done) {
  // Scope is tested first, so the end of a different batch is reported as SCOPE_MISMATCH and not
  // as a failure of this one.
  if (auto scope = check_batch_scope(w, done.owner, done.lease, done.batch); !scope) return fail(scope.error());
  if (done.result != 0 || done.planned != w.planned) return fail(Reason::BatchFailed);
  auto k = prefix_length(w, done.accepted_parents, done.accepted);
  if (!k) return fail(k.error());
  // The report must empty the queue and reach the planned total. With planned 1000 and two
  // receipts of 500, a report covering one parent and 500 bytes is a valid prefix but still gives
  // BATCH_INCOMPLETE, and nothing is popped.
  if (*k != w.receipts.size() || done.accepted != w.planned) return fail(Reason::BatchIncomplete);
  return pop_prefix(w, *k, done.accepted);
}

}  // namespace tamri::dongle_protocol
