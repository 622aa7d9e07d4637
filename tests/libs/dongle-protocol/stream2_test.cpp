/*
 * Checks the messages of the batch stream and the window that tracks them. Requests are compared
 * byte by byte, and replies and events are built as valid byte lists, then damaged in one place to
 * see which reason the parser gives. The window tests walk a batch in order: init_stream_window, a
 * parent grant, admit_parent, then receipts or prefix reports, and at last check_batch_done. They
 * also compare the whole window before and after a refusal, since a refused step must not change
 * it.
 */
#include "dongle-protocol/stream2.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace tamri::dongle_protocol {
namespace {

using test::as_vector;
using test::hex;
using test::kOwner;
using test::put_be64;
using test::put_le16;
using test::put_le32;


TEST(StreamReasonText, EveryCode) {
  // The position in this list is the numeric code, so its order pins the enum values. Codes start
  // at 1, and the empty entry fills place 0.
  const char* names[] = {"",
                         "STREAM_ENABLE38",
                         "STREAM_ENABLE_SHAPE",
                         "STREAM_ENABLE_LIMITS",
                         "BATCH_SCOPE",
                         "BATCH_OPERATION",
                         "SHORT_REFUSAL",
                         "BATCH_REPLY41",
                         "BATCH_REPLY_SHAPE",
                         "BATCH_REPLY_SCOPE_PREFIX",
                         "INCOMPLETE_SUCCESS",
                         "CAPACITY39",
                         "CAPACITY_SHAPE",
                         "CAPACITY_GRANTS",
                         "DONE34",
                         "DONE_SCOPE_PREFIX",
                         "SCOPE_MISMATCH",
                         "STALE_GRANT",
                         "DEVICE_COUNTER_AHEAD",
                         "QUEUE_LIMIT",
                         "NO_PENDING_RECEIPT",
                         "FIFO_RECEIPT_MISMATCH",
                         "PREFIX_ROLLBACK",
                         "PREFIX_AHEAD",
                         "PREFIX_BYTES",
                         "BATCH_FAILED",
                         "BATCH_INCOMPLETE",
                         "LIMITS"};
  for (int code = 1; code <= 27; ++code)
    EXPECT_EQ(stream_reason_text(static_cast<StreamReasonCode>(code)), names[code]) << code;
  // A refusal carries the status byte of the dongle in its text, in two lower-case digits.
  EXPECT_EQ(stream_reason_text(StreamReason::refused(0x1A)), "REFUSED(0x1a)");
  EXPECT_EQ(stream_reason_text(StreamReason::refused(0x05)), "REFUSED(0x05)");
}

TEST(StreamEnable, RequestBytes) {
  // The owner is written high byte first, but the lease low byte first: 7 becomes 07 00 00 00.
  EXPECT_EQ(as_vector(encode_stream_enable(kOwner, 7)), hex("07 0102030405060708 07000000 02 0004 20 01"));
}

// Builds a reply that passes the shape and limit checks with its defaults, so a test that changes
// one field knows what caused the refusal.
std::vector<std::uint8_t> enable_reply(std::uint16_t logical = 1024, std::uint16_t native = 62) {
  std::vector<std::uint8_t> r(38, 0);
  r[0] = 0x07;
  put_be64(r, 2, kOwner);
  r[10] = 2;
  r[11] = 1;
  put_le32(r, 12, 7);
  put_le16(r, 16, logical);
  put_le16(r, 18, native);
  r[20] = 20;
  r[21] = 2;
  r[22] = 4;
  r[23] = 4;
  // Children 100 to 160 are open: the next id at offset 24, the last granted one at offset 28.
  put_le32(r, 24, 100);
  put_le32(r, 28, 160);
  put_le16(r, 32, 2000);
  put_le32(r, 34, 3);
  return r;
}

TEST(StreamEnableReply, Fields) {
  auto e = parse_stream_enable_reply(enable_reply());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (EnableReply{kOwner, 7, 1024, 62, 20, 2, 4, 4, 100, 160, 2000, 3}));
  EXPECT_EQ(to_debug_string(*e),
            "EnableReply { owner: 72623859790382856, lease: 7, logical: 1024, native: 62, children: 20, "
            "initial_window: 2, max_window: 4, slots: 4, next_hid: 100, hid_grant: 160, deadline_ms: 2000, "
            "revision: 3 }");
}

TEST(StreamEnableReply, Geometry) {
  // The usable payload is logical - 13 rounded down to a multiple of (native & ~1) - 8.
  EXPECT_EQ(check_stream_geometry(1024, 62), 972U);
  // 251 is first made even: 250 - 8 = 242, and 4 x 242 = 968 fits into the 1011 bytes of room.
  EXPECT_EQ(check_stream_geometry(1024, 251), 968U);
  EXPECT_EQ(check_stream_geometry(1024, 10), 1010U);
  // Smallest fit for this unit: 15 - 13 leaves exactly one 2-byte unit.
  EXPECT_EQ(check_stream_geometry(15, 10), 2U);
  EXPECT_EQ(check_stream_geometry(14, 10), std::nullopt);  // 1 byte of room, 2-byte unit
  // No room is left at all after the 13 bytes.
  EXPECT_EQ(check_stream_geometry(13, 10), std::nullopt);
  // 1024 is the upper limit for logical, and 251 below is the one for native.
  EXPECT_EQ(check_stream_geometry(1025, 62), std::nullopt);
  EXPECT_EQ(check_stream_geometry(1024, 9), std::nullopt);  // unit 8
  EXPECT_EQ(check_stream_geometry(1024, 252), std::nullopt);
  EXPECT_EQ(check_stream_geometry(20, 30), std::nullopt);  // 7 bytes of room, 22-byte unit
}

TEST(StreamEnableReply, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Patches one byte, which is enough for the one-byte fields; wider fields are rewritten with the
  // put helpers.
  auto with = [](std::size_t at, std::uint8_t v) {
    auto r = enable_reply();
    r[at] = v;
    return r;
  };
  // A refusal has its own 10-byte form: operation, status and owner.
  auto refusal = [](std::uint8_t op, std::uint8_t status, std::uint64_t owner) {
    std::vector<std::uint8_t> r(10, 0);
    r[0] = op;
    r[1] = status;
    put_be64(r, 2, owner);
    return r;
  };
  // The next child is 100, so a grant of 99 means no child is open yet and is valid, while 98
  // would lie behind what was already used.
  auto grant_below = enable_reply();
  put_le32(grant_below, 28, 98);
  auto grant_edge = enable_reply();
  put_le32(grant_edge, 28, 99);
  // Shape is checked before limits: with slots 5 and native 8 together, the shape is reported. A
  // 10-byte reply counts as a refusal only for operation 0x07, and it then needs a nonzero status
  // and owner.
  const Case cases[] = {
      {"native 8", enable_reply(1024, 8), "STREAM_ENABLE_LIMITS"},
      {"native 252", enable_reply(1024, 252), "STREAM_ENABLE_LIMITS"},
      {"logical 13", enable_reply(13, 62), "STREAM_ENABLE_LIMITS"},
      {"geometry", enable_reply(20, 30), "STREAM_ENABLE_LIMITS"},
      {"owner 0", [&] { auto r = enable_reply(); put_be64(r, 2, 0); return r; }(), "STREAM_ENABLE_LIMITS"},
      {"lease 0", [&] { auto r = enable_reply(); put_le32(r, 12, 0); return r; }(), "STREAM_ENABLE_LIMITS"},
      {"next hid 0", [&] { auto r = enable_reply(); put_le32(r, 24, 0); return r; }(), "STREAM_ENABLE_LIMITS"},
      {"grant below next - 1", grant_below, "STREAM_ENABLE_LIMITS"},
      {"slots 5", with(23, 5), "STREAM_ENABLE_SHAPE"},
      {"slots 0", with(23, 0), "STREAM_ENABLE_SHAPE"},
      {"children 0", with(20, 0), "STREAM_ENABLE_SHAPE"},
      {"initial over max", with(21, 5), "STREAM_ENABLE_SHAPE"},
      {"status", with(1, 1), "STREAM_ENABLE_SHAPE"},
      {"version", with(10, 3), "STREAM_ENABLE_SHAPE"},
      {"byte 11", with(11, 0), "STREAM_ENABLE_SHAPE"},
      {"shape before limits", [&] { auto r = enable_reply(1024, 8); r[23] = 5; return r; }(), "STREAM_ENABLE_SHAPE"},
      {"37 bytes", [&] { auto r = enable_reply(); r.pop_back(); return r; }(), "STREAM_ENABLE38"},
      {"refused", refusal(0x07, 0x1A, kOwner), "REFUSED(0x1a)"},
      {"status 0", refusal(0x07, 0, kOwner), "SHORT_REFUSAL"},
      {"owner 0", refusal(0x07, 0x1A, 0), "SHORT_REFUSAL"},
      {"another op", refusal(0x08, 0x1A, kOwner), "STREAM_ENABLE38"},
  };
  for (const auto& c : cases) {
    auto r = parse_stream_enable_reply(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(stream_reason_text(r.error()), c.text) << c.name;
  }
  EXPECT_TRUE(parse_stream_enable_reply(grant_edge));
}

TEST(BatchRequest, BytesAndRefusals) {
  auto begin = encode_batch_request(kOwner, 7, 1, batch_op::begin, 4096);
  ASSERT_TRUE(begin);
  // The planned size 4096 is 0x1000, sent low byte first as 00 10 00 00.
  EXPECT_EQ(as_vector(*begin), hex("08 0102030405060708 07000000 02 01 01000000 00100000"));
  // Status and cancel plan no bytes, so they are sent with 0, whereas begin needs a nonzero size.
  EXPECT_TRUE(encode_batch_request(kOwner, 7, 1, batch_op::status, 0));
  EXPECT_TRUE(encode_batch_request(kOwner, 7, 1, batch_op::cancel, 0));

  struct Case {
    std::uint64_t owner;
    std::uint32_t lease, batch;
    std::uint8_t op;
    std::uint32_t planned;
    StreamReasonCode expected;
  };
  // The scope is checked first: batch 0 with the unknown operation 9 gives BatchScope. Operations
  // 0 and 4 lie just outside the known range.
  const Case cases[] = {
      {0, 7, 1, 1, 10, StreamReasonCode::BatchScope},  {kOwner, 0, 1, 1, 10, StreamReasonCode::BatchScope},
      {kOwner, 7, 0, 9, 0, StreamReasonCode::BatchScope}, {kOwner, 7, 1, 2, 5, StreamReasonCode::BatchOperation},
      {kOwner, 7, 1, 1, 0, StreamReasonCode::BatchOperation}, {kOwner, 7, 1, 0, 0, StreamReasonCode::BatchOperation},
      {kOwner, 7, 1, 4, 0, StreamReasonCode::BatchOperation},
  };
  for (const auto& c : cases) {
    auto r = encode_batch_request(c.owner, c.lease, c.batch, c.op, c.planned);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The defaults describe a batch under way: 400 of 1000 bytes accepted, with parent 4 accepted and
// parents up to 8 granted.
std::vector<std::uint8_t> batch_reply(std::uint8_t state = 1, std::uint32_t planned = 1000,
                                      std::uint32_t accepted = 400) {
  std::vector<std::uint8_t> r(41, 0);
  r[0] = 0x08;
  put_be64(r, 2, kOwner);
  r[10] = 2;
  r[11] = state;
  put_le32(r, 12, 7);
  put_le32(r, 16, 3);
  put_le32(r, 20, planned);
  put_le32(r, 24, accepted);
  put_le32(r, 28, 4);
  put_le32(r, 32, 8);
  put_le32(r, 36, 11);
  r[40] = 4;
  return r;
}

TEST(BatchReplyParse, FieldsAndRefusals) {
  auto b = parse_batch_reply(batch_reply());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (BatchReply{kOwner, 1, 7, 3, 1000, 400, 4, 8, 11, 4}));
  EXPECT_EQ(to_debug_string(*b),
            "BatchReply { owner: 72623859790382856, state: 1, lease: 7, batch: 3, planned: 1000, accepted: 400, "
            "accepted_parent: 4, parent_grant: 8, revision: 11, slots: 4 }");
  // State 2 is valid only when the accepted bytes reach the planned ones; 900 of 1000 is refused
  // further down.
  EXPECT_TRUE(parse_batch_reply(batch_reply(2, 1000, 1000)));

  auto with = [](std::size_t at, std::uint8_t v) {
    auto r = batch_reply();
    r[at] = v;
    return r;
  };
  auto grant_low = batch_reply();
  // The grant of 3 lies below accepted parent 4, which a real window can't reach.
  put_le32(grant_low, 32, 3);
  std::vector<std::uint8_t> refusal(10, 0);
  refusal[0] = 0x08;
  refusal[1] = 0x21;
  put_be64(refusal, 2, kOwner);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The 40-byte reply starts with the right operation byte, so its length alone is the cause. The
  // 10-byte one has a status but owner 0, so it is not taken as a proper refusal.
  const Case cases[] = {
      {"incomplete success", batch_reply(2, 1000, 900), "INCOMPLETE_SUCCESS"},
      {"accepted over planned", batch_reply(1, 1000, 1001), "BATCH_REPLY_SCOPE_PREFIX"},
      {"planned 0", batch_reply(1, 0, 0), "BATCH_REPLY_SCOPE_PREFIX"},
      {"grant below accepted", grant_low, "BATCH_REPLY_SCOPE_PREFIX"},
      {"batch 0", with(16, 0), "BATCH_REPLY_SCOPE_PREFIX"},
      {"state 6", with(11, 6), "BATCH_REPLY_SHAPE"},
      {"slots 3", with(40, 3), "BATCH_REPLY_SHAPE"},
      {"status", with(1, 2), "BATCH_REPLY_SHAPE"},
      {"version", with(10, 1), "BATCH_REPLY_SHAPE"},
      {"40 bytes", std::vector<std::uint8_t>(40, 8), "BATCH_REPLY41"},
      {"refused", refusal, "REFUSED(0x21)"},
      {"short refusal", std::vector<std::uint8_t>{8, 0x21, 0, 0, 0, 0, 0, 0, 0, 0}, "SHORT_REFUSAL"},
  };
  for (const auto& c : cases) {
    auto r = parse_batch_reply(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(stream_reason_text(r.error()), c.text) << c.name;
  }
}

// This event has no status byte, so the owner starts at offset 1 and not at 2 as in the replies.
std::vector<std::uint8_t> capacity(std::uint32_t accepted_parent = 2, std::uint32_t parent_grant = 6,
                                   std::uint32_t next_child = 40, std::uint32_t child_grant = 80) {
  std::vector<std::uint8_t> p(39, 0);
  p[0] = 5;
  put_be64(p, 1, kOwner);
  put_le32(p, 9, 7);
  put_le32(p, 13, 3);
  put_le32(p, 17, accepted_parent);
  put_le32(p, 21, parent_grant);
  put_le32(p, 25, next_child);
  put_le32(p, 29, child_grant);
  put_le32(p, 33, 12);
  p[37] = 2;
  p[38] = 2;
  return p;
}

TEST(CapacityParse, FieldsAndRefusals) {
  EXPECT_EQ(parse_capacity(capacity()), (Capacity{kOwner, 7, 3, 2, 6, 40, 80, 12, 2}));
  // Both windows are empty here, with the parent grant equal to the accepted parent and the child
  // grant one below the next child. That is a valid state, not an error.
  EXPECT_TRUE(parse_capacity(capacity(2, 2, 40, 39)));
  auto with = [](std::size_t at, std::uint8_t v) {
    auto p = capacity();
    p[at] = v;
    return p;
  };
  EXPECT_EQ(parse_capacity(std::vector<std::uint8_t>(38)).error(), StreamReasonCode::Capacity39);
  EXPECT_EQ(parse_capacity(with(0, 6)).error(), StreamReasonCode::CapacityShape);
  EXPECT_EQ(parse_capacity(with(37, 5)).error(), StreamReasonCode::CapacityShape);
  EXPECT_EQ(parse_capacity(with(38, 1)).error(), StreamReasonCode::CapacityShape);
  // A batch of 0 counts as a wrong shape here, while parse_batch_reply files it under scope and
  // prefix.
  EXPECT_EQ(parse_capacity(with(13, 0)).error(), StreamReasonCode::CapacityShape);
  EXPECT_EQ(parse_capacity(capacity(3, 2)).error(), StreamReasonCode::CapacityGrants);
  // 0 is never a valid next child, even though the grant of 80 lies above it.
  EXPECT_EQ(parse_capacity(capacity(2, 6, 0, 80)).error(), StreamReasonCode::CapacityGrants);
  // 39 would be the lowest valid grant for next child 40.
  EXPECT_EQ(parse_capacity(capacity(2, 6, 40, 38)).error(), StreamReasonCode::CapacityGrants);
}

// Builds the parsed form directly, so the window tests don't depend on the parser. The defaults
// are a successful result and the 1000 planned bytes that window() uses.
BatchDone done_event(std::uint32_t accepted_parents, std::uint32_t accepted, std::uint8_t result = 0,
                     std::uint32_t planned = 1000) {
  return BatchDone{kOwner, 7, 3, result, planned, accepted, accepted_parents, 0};
}

// The accepted parent is fixed at 5 and the last word at 9; the tests vary only the fields that
// parse_batch_done weighs against each other.
std::vector<std::uint8_t> done_bytes(std::uint8_t result, std::uint32_t planned, std::uint32_t accepted) {
  std::vector<std::uint8_t> p(34, 0);
  p[0] = 6;
  put_be64(p, 1, kOwner);
  put_le32(p, 9, 7);
  put_le32(p, 13, 3);
  p[17] = result;
  put_le32(p, 18, planned);
  put_le32(p, 22, accepted);
  put_le32(p, 26, 5);
  put_le32(p, 30, 9);
  return p;
}

TEST(BatchDoneParse, FieldsAndRefusals) {
  EXPECT_EQ(parse_batch_done(done_bytes(0, 1000, 1000)), (BatchDone{kOwner, 7, 3, 0, 1000, 1000, 5, 9}));
  EXPECT_TRUE(parse_batch_done(done_bytes(1, 1000, 900)));  // a failed batch may stop short
  EXPECT_EQ(stream_reason_text(parse_batch_done(done_bytes(0, 1000, 900)).error()), "INCOMPLETE_SUCCESS");
  // Even a failed batch can't have accepted more than was planned.
  EXPECT_EQ(parse_batch_done(done_bytes(1, 1000, 1001)).error(), StreamReasonCode::DoneScopePrefix);
  EXPECT_EQ(parse_batch_done(done_bytes(0, 0, 0)).error(), StreamReasonCode::DoneScopePrefix);
  // The length is right and only the kind byte is wrong, which is reported with the same reason as
  // a bad scope.
  auto kind = done_bytes(0, 1000, 1000);
  kind[0] = 5;
  EXPECT_EQ(parse_batch_done(kind).error(), StreamReasonCode::DoneScopePrefix);
  EXPECT_EQ(parse_batch_done(std::vector<std::uint8_t>(33)).error(), StreamReasonCode::Done34);
}

// A window of batch 3 with 1000 planned bytes, children 100..199 and parents 1..10 granted.
StreamWindow window(std::uint32_t slots = 2) {
  auto w = init_stream_window(kOwner, 7, 3, 1000, 100, 199, slots);
  // A fresh window grants no parent, so without this line each admission would be refused.
  w.parent_grant = 10;
  return w;
}

TEST(StreamWindowInit, FreshWindow) {
  // The slot count is held between 1 and 4: 0 becomes 1, and 9 below becomes 4.
  auto w = init_stream_window(kOwner, 7, 3, 1000, 100, 199, 0);
  EXPECT_EQ(w.slots, 1U);
  EXPECT_EQ(w.next_parent, 1U);
  EXPECT_EQ(w.parent_grant, 0U);
  EXPECT_EQ(w.admitted_logical, 0U);
  EXPECT_TRUE(w.receipts.empty());
  EXPECT_EQ(init_stream_window(kOwner, 7, 3, 1000, 100, 199, 9).slots, 4U);
  EXPECT_FALSE(parent_fits_window(w, 10));  // no parent granted yet
}

TEST(StreamWindowWalk, AdmitReceiptAndFinish) {
  auto w = window();
  // The first number is the byte length on the wire, the second is what counts towards the planned
  // bytes. 100 bytes need three children of at most 41, so ids 100 to 102 are used.
  auto first = admit_parent(w, 100, 90);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (AdmittedParent{100, 1, 100, 102, 90}));
  auto second = admit_parent(w, 41, 30);
  // 41 bytes just fill one child, so first and last are both 103.
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (AdmittedParent{41, 2, 103, 103, 30}));

  // Two slots: the third parent waits for a receipt, and the refusal changes nothing.
  const auto full = w;
  EXPECT_FALSE(parent_fits_window(w, 10));
  EXPECT_EQ(admit_parent(w, 10, 10).error(), StreamReasonCode::QueueLimit);
  EXPECT_EQ(w, full);

  // A receipt names the first child, the last child and the length. It must match the oldest
  // pending parent, and it frees that parent's slot.
  auto receipt = match_tx_receipt(w, 100, 102, 100);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, *first);
  EXPECT_EQ(w.accepted_logical, 90U);
  EXPECT_EQ(w.accepted_parent, 1U);
  // The counted bytes now fill the batch exactly: 90 + 30 + 880 = 1000.
  EXPECT_EQ(admit_parent(w, 0, 880)->first_child, 104U);  // an empty parent still takes one id
  EXPECT_EQ(w.next_child, 105U);
  EXPECT_EQ(w.admitted_logical, 1000U);

  auto finished = check_batch_done(w, done_event(3, 1000));
  ASSERT_TRUE(finished);
  // Parent 1 already had its receipt, so only parents 2 and 3 are handed back.
  EXPECT_EQ(finished->size(), 2U);
  EXPECT_TRUE(w.receipts.empty());
  EXPECT_EQ(w.accepted_parent, 3U);
  EXPECT_EQ(w.accepted_logical, 1000U);
}

TEST(StreamWindowWalk, FifoMismatchAndNoPendingReceipt) {
  auto w = window();
  EXPECT_EQ(match_tx_receipt(w, 100, 102, 100).error(), StreamReasonCode::NoPendingReceipt);
  ASSERT_TRUE(admit_parent(w, 100, 90));
  ASSERT_TRUE(admit_parent(w, 41, 30));
  const auto before = w;
  // These are the correct figures of the second parent, but the first is still pending and
  // receipts can't overtake.
  EXPECT_EQ(match_tx_receipt(w, 103, 103, 41).error(), StreamReasonCode::FifoReceiptMismatch);
  EXPECT_EQ(match_tx_receipt(w, 100, 102, 99).error(), StreamReasonCode::FifoReceiptMismatch);
  EXPECT_EQ(w, before);
}

TEST(StreamWindowWalk, EveryAdmissionRefusalLeavesTheWindowWhole) {
  struct Case {
    const char* name;
    StreamWindow w;
    std::uint64_t length;
    std::uint32_t counted;
  };
  // Four slots keep the queue itself from being full, so each refusal comes from the changed
  // field.
  auto with = [](auto change) {
    auto w = window(4);
    change(w);
    return w;
  };
  // 100 bytes need children 100 to 102, so a child grant of 101 is one short. Starting at
  // 0xFFFFFFFE, the third child would wrap to 0.
  const Case cases[] = {
      {"parent grant", with([](StreamWindow& w) { w.parent_grant = 0; }), 10, 10},
      {"child grant", with([](StreamWindow& w) { w.child_grant = 101; }), 100, 10},
      {"child ids wrap", with([](StreamWindow& w) { w.next_child = 0xFFFFFFFE; w.child_grant = 0xFFFFFFFF; }), 100, 10},
      {"budget overflow", window(4), 10, 1001},
      {"nothing counted", window(4), 10, 0},
      // The last id the dongle grants would leave the next child id at 0.
      {"next id wraps to 0", with([](StreamWindow& w) { w.next_child = 0xFFFFFFFF; w.child_grant = 0xFFFFFFFF; }), 10,
       10},
  };
  for (const auto& c : cases) {
    auto w = c.w;
    auto r = admit_parent(w, c.length, c.counted);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), StreamReasonCode::QueueLimit) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
  }
  auto w = window(4);
  // 600 of the 1000 planned bytes are used, so 400 more is the largest size that still fits.
  ASSERT_TRUE(admit_parent(w, 10, 600));
  const auto before = w;
  EXPECT_EQ(admit_parent(w, 10, 401).error(), StreamReasonCode::QueueLimit);  // 600 + 401 > 1000
  EXPECT_EQ(w, before);
  EXPECT_TRUE(admit_parent(w, 10, 400));
}

TEST(StreamWindowWalk, PrefixProgressAndRollback) {
  auto w = window(4);
  // The counted bytes add up to 100, 300 and 600 after parents 1, 2 and 3; a prefix report has to
  // name one of these pairs.
  ASSERT_TRUE(admit_parent(w, 100, 100));
  ASSERT_TRUE(admit_parent(w, 100, 200));
  ASSERT_TRUE(admit_parent(w, 100, 300));
  const auto start = w;
  // Parent 4 was never admitted, so the dongle can't have accepted it.
  EXPECT_EQ(advance_batch_prefix(w, 4, 600).error(), StreamReasonCode::PrefixAhead);
  // Parents 1 and 2 stand for 300 bytes, so 250 does not fit the parent number.
  EXPECT_EQ(advance_batch_prefix(w, 2, 250).error(), StreamReasonCode::PrefixBytes);
  EXPECT_EQ(w, start);

  auto taken = advance_batch_prefix(w, 2, 300);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2U);
  EXPECT_EQ((*taken)[1].parent, 2U);
  EXPECT_EQ(w.accepted_parent, 2U);
  EXPECT_EQ(w.accepted_logical, 300U);
  EXPECT_EQ(w.receipts.size(), 1U);

  const auto after = w;
  // Neither number may go back: first the parent drops from 2 to 1, then the bytes drop from 300
  // to 299.
  EXPECT_EQ(advance_batch_prefix(w, 1, 300).error(), StreamReasonCode::PrefixRollback);
  EXPECT_EQ(advance_batch_prefix(w, 2, 299).error(), StreamReasonCode::PrefixRollback);
  EXPECT_EQ(w, after);
  EXPECT_EQ(advance_batch_prefix(w, 2, 300)->size(), 0U);  // a repeated report takes nothing
}

TEST(StreamWindowWalk, BatchDoneChecks) {
  auto w = window(4);
  ASSERT_TRUE(admit_parent(w, 100, 400));
  ASSERT_TRUE(admit_parent(w, 100, 600));
  const auto start = w;

  auto other = done_event(2, 1000);
  other.batch = 4;
  EXPECT_EQ(check_batch_done(w, other).error(), StreamReasonCode::ScopeMismatch);
  // A nonzero result fails the batch even when the prefix is complete, and so does a planned size
  // other than the window's.
  EXPECT_EQ(check_batch_done(w, done_event(2, 1000, 1)).error(), StreamReasonCode::BatchFailed);
  EXPECT_EQ(check_batch_done(w, done_event(2, 1000, 0, 999)).error(), StreamReasonCode::BatchFailed);
  EXPECT_EQ(check_batch_done(w, done_event(3, 1000)).error(), StreamReasonCode::PrefixAhead);
  // Two parents stand for 400 + 600 bytes, so 900 is no possible total.
  EXPECT_EQ(check_batch_done(w, done_event(2, 900)).error(), StreamReasonCode::PrefixBytes);
  // One parent short of the whole batch: incomplete, and nothing is applied.
  EXPECT_EQ(check_batch_done(w, done_event(1, 400)).error(), StreamReasonCode::BatchIncomplete);
  EXPECT_EQ(w, start);

  EXPECT_TRUE(check_batch_scope(w, kOwner, 7, 3));
  // Only the lease differs, and that is enough to reject the scope.
  EXPECT_EQ(check_batch_scope(w, kOwner, 8, 3).error(), StreamReasonCode::ScopeMismatch);
}

TEST(BatchHighWater, OnlyGrows) {
  std::uint32_t mark = 2;
  raise_batch_high_water(mark, 1);
  EXPECT_EQ(mark, 2U);
  raise_batch_high_water(mark, 4);
  EXPECT_EQ(mark, 4U);
  // The mark also works in 64 bits: 1 << 40 would not fit the 32-bit one above.
  std::uint64_t wide = 3;
  raise_batch_high_water(wide, std::uint64_t{2});
  EXPECT_EQ(wide, 3U);
  raise_batch_high_water(wide, std::uint64_t{1} << 40);
  EXPECT_EQ(wide, std::uint64_t{1} << 40);
}

}  // namespace
}  // namespace tamri::dongle_protocol
