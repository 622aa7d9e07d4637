/*
 * Checks the 63-byte tunnel frames and what travels in them. The first tests encode, check and
 * decode single frames; the next cut a parent packet into numbered children and take received data
 * in sequence. The rest parse control replies, status pages and events from hand-built bytes,
 * mostly by starting from a valid page and spoiling one field. Where two rules could apply, the
 * expected error pins the order of the checks.
 */
#include "dongle-protocol/tunnel2.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "hex.h"

namespace tamri::dongle_protocol {
namespace {

using test::as_vector;
using test::hex;
using test::kOwner;
using test::padded;
using test::put_be64;
using test::put_le16;
using test::put_le32;

const dongle_protocol::DongleId kHeadset{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};

std::vector<std::uint8_t> bytes_of(const TunnelReport& r) { return {r.begin(), r.end()}; }

// Bytes count up from 1, so they differ within the sizes used here and a lost or swapped piece
// shows when the children are joined again.
std::vector<std::uint8_t> pdu(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  std::iota(p.begin(), p.end(), std::uint8_t{1});
  return p;
}

TEST(TunnelFrameEncode, ByteExact) {
  TunnelFrame f;
  f.payload = {0x02, 0xAA};
  f.counter = 0x01020304;
  f.boot_nonce = 0x1122334455667788ULL;
  f.session_id = 0xA1B2C3D4;
  f.kind = tunnel_kind::data;
  f.stream = 1;
  f.flags = 3;
  auto host = encode_tunnel_frame(TunnelDirection::Host, f);
  ASSERT_TRUE(host);
  // The numbers in the header go out low byte first. The payload starts at offset 22, after its
  // length at offset 9, and the rest is zero up to 63 bytes.
  EXPECT_EQ(bytes_of(*host),
            padded(hex("23 02 02 01 04 03 02 01 03 02 88 77 66 55 44 33 22 11 D4 C3 B2 A1 02 AA"), 63));
  auto dongle = encode_tunnel_frame(TunnelDirection::Dongle, f);
  // The direction picks the report id: 0x23 from the host, 0x24 from the dongle.
  EXPECT_EQ((*dongle)[0], 0x24);

  auto ctrl = encode_ctrl_frame(5, 0, 0, encode_session_request(ctrl_op::close, kOwner));
  ASSERT_TRUE(ctrl);
  // A control frame may go out with boot nonce and session 0. Its payload here is 9 bytes, the
  // operation and the eight-byte owner.
  EXPECT_EQ(bytes_of(*ctrl), padded(hex("23 02 01 00 05 00 00 00 00 09 0000000000000000 00000000 "
                                         "02 01 02 03 04 05 06 07 08"),
                                     63));
}

TEST(TunnelFrameEncode, PayloadOver41IsAnErrorValue) {
  TunnelFrame f;
  // 63 bytes less the 22-byte header leave 41, so 42 is the first size that can't fit.
  f.payload.assign(42, 0);
  f.kind = tunnel_kind::ctrl;
  auto r = encode_tunnel_frame(TunnelDirection::Host, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "tunnel2 payload over 41 bytes");
  f.payload.resize(41);
  EXPECT_TRUE(encode_tunnel_frame(TunnelDirection::Host, f));
}

// A valid DATA frame from the dongle with a 3-byte payload.
std::vector<std::uint8_t> dongle_data() {
  // Counter, nonce and session each have a single nonzero byte, so a test can turn the whole field
  // to 0 by clearing one byte.
  return padded(hex("24 02 02 01 07 00 00 00 00 03 0100000000000000 05000000 AA BB CC"), 63);
}

TEST(TunnelFrameCheck, AcceptsAndDecodes) {
  auto f = check_tunnel_frame(TunnelDirection::Dongle, dongle_data());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, hex("AA BB CC"));
  EXPECT_EQ(f->counter, 7U);
  EXPECT_EQ(f->boot_nonce, 1U);
  EXPECT_EQ(f->session_id, 5U);
  EXPECT_EQ(f->kind, tunnel_kind::data);
  EXPECT_EQ(f->stream, 1);
  EXPECT_EQ(f->flags, 0);
  // A CTRL reply may be empty and carry boot pair (0, 0).
  EXPECT_TRUE(check_tunnel_frame(TunnelDirection::Dongle, padded(hex("24 02 01 00 01"), 63)));
}

TEST(TunnelFrameCheck, EachRuleFromTheDongle) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    FrameCheck expected;
  };
  // The payload fills bytes 22 to 24, so byte 25 is the first that must be zero padding. Stream 3
  // is unknown, while stream 0 is known but not allowed for DATA.
  const Case cases[] = {
      {"report id", 0, 0x23, FrameCheck::DirectionReportId},
      {"version", 1, 3, FrameCheck::UnsupportedMajor},
      {"kind 0", 2, 0, FrameCheck::UnknownKind},
      {"kind 4", 2, 4, FrameCheck::UnknownKind},
      {"stream 3", 3, 3, FrameCheck::UnknownStream},
      {"stream 0 on DATA", 3, 0, FrameCheck::KindStreamMismatch},
      {"flags from the dongle", 8, 1, FrameCheck::InvalidFlags},
      {"length 42", 9, 42, FrameCheck::PayloadLength},
      {"padding", 25, 1, FrameCheck::NonzeroPadding},
      {"counter 0", 4, 0, FrameCheck::ZeroCounter},
      {"boot nonce 0", 10, 0, FrameCheck::ZeroBootPair},
      {"session 0", 18, 0, FrameCheck::ZeroSession},
  };
  for (const auto& c : cases) {
    auto b = dongle_data();
    b[c.at] = c.value;
    auto r = check_tunnel_frame(TunnelDirection::Dongle, b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // The zero bytes would also fail the report id, so this shows that the length is checked first.
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Dongle, std::vector<std::uint8_t>(62)).error(),
            FrameCheck::ExactReportLength);
  auto empty_data = padded(hex("24 02 02 01 07 00 00 00 00 00 0100000000000000 05000000"), 63);
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Dongle, empty_data).error(), FrameCheck::EmptyData);
  auto empty_event = padded(hex("24 02 03 01 07 00 00 00 00 00 0100000000000000 05000000"), 63);
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Dongle, empty_event).error(), FrameCheck::EmptyEvent);
  // The boot pair may be missing as a whole on a control frame, but a session without a nonce is
  // refused.
  auto ctrl_half_pair = padded(hex("24 02 01 00 01 00 00 00 00 00 0000000000000000 05000000"), 63);
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Dongle, ctrl_half_pair).error(), FrameCheck::ZeroBootPair);
  EXPECT_EQ(to_string(FrameCheck::NonzeroPadding), "NONZERO_PADDING");
  EXPECT_EQ(to_string(FrameCheck::NonCanonicalFragment), "NON_CANONICAL_FRAGMENT");
}

TEST(TunnelFrameCheck, HostRulesAndRoundTrip) {
  // 100 bytes become three children, so the round trip covers a first, a middle and a last one.
  PlainTxState state{.boot_nonce = 9, .session_id = 4, .next_child = 1, .child_grant = 100};
  auto children = split_parent_frames(state, pdu(100));
  ASSERT_TRUE(children);
  for (const auto& child : *children) {
    auto report = encode_tunnel_frame(TunnelDirection::Host, child);
    auto back = check_tunnel_frame(TunnelDirection::Host, *report);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, child);
  }
  TunnelFrame short_middle = (*children)[2];
  // Without the last flag, a child has to be full with 41 bytes; otherwise the same packet could
  // be cut in several ways.
  short_middle.flags = tunnel_flag::first_child;  // 18 bytes but not the last child
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Host, *encode_tunnel_frame(TunnelDirection::Host, short_middle)).error(),
            FrameCheck::NonCanonicalFragment);
  TunnelFrame bad_flags = (*children)[0];
  // Only bits 1 and 2 have a meaning in the flags, so 4 is refused.
  bad_flags.flags = 4;
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Host, *encode_tunnel_frame(TunnelDirection::Host, bad_flags)).error(),
            FrameCheck::InvalidFlags);
  TunnelFrame event = (*children)[0];
  // Events travel from the dongle to the host only.
  event.kind = tunnel_kind::event;
  EXPECT_EQ(check_tunnel_frame(TunnelDirection::Host, *encode_tunnel_frame(TunnelDirection::Host, event)).error(),
            FrameCheck::EventDirection);
}

TEST(SplitParentFrames, CutsAndFlags) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> flags;
  };
  // Flag 1 marks the first child and 2 the last; one that is both has 3. An exact multiple such as
  // 82 adds no empty child at the end, but an empty packet still yields one empty child.
  const Case cases[] = {
      {100, {41, 41, 18}, {1, 0, 2}},
      {41, {41}, {3}},
      {82, {41, 41}, {1, 2}},
      {0, {0}, {3}},
  };
  for (const auto& c : cases) {
    PlainTxState state{.boot_nonce = 9, .session_id = 4, .next_child = 10, .child_grant = 100};
    const auto data = pdu(c.length);
    auto children = split_parent_frames(state, data);
    ASSERT_TRUE(children) << c.length;
    ASSERT_EQ(children->size(), c.sizes.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < children->size(); ++i) {
      const auto& child = (*children)[i];
      EXPECT_EQ(child.payload.size(), c.sizes[i]);
      EXPECT_EQ(child.flags, c.flags[i]);
      // The children are numbered without gaps from next_child, which was 10.
      EXPECT_EQ(child.counter, 10 + i);
      EXPECT_EQ(child.kind, tunnel_kind::data);
      EXPECT_EQ(child.stream, 1);
      EXPECT_EQ(child.boot_nonce, 9U);
      EXPECT_EQ(child.session_id, 4U);
      joined.insert(joined.end(), child.payload.begin(), child.payload.end());
    }
    EXPECT_EQ(joined, data);
    // The state records the packet as in flight: for 100 bytes that is children 10 to 12, with 13
    // next.
    EXPECT_TRUE(state.busy);
    EXPECT_EQ(state.first_in_flight, 10U);
    EXPECT_EQ(state.last_in_flight, 10 + c.sizes.size() - 1);
    EXPECT_EQ(state.next_child, 10 + c.sizes.size());
  }
}

TEST(SplitParentFrames, RefusalsLeaveTheStateUnchanged) {
  struct Case {
    const char* name;
    PlainTxState state;
    SplitError expected;
  };
  // 100 bytes need three numbers. With 10 next, a grant of 11 is one short and more may be granted
  // later; from 0xFFFFFFFE the numbers themselves run out, which is final and gives Drained.
  const Case cases[] = {
      {"window", {.next_child = 10, .child_grant = 11}, SplitError::NoGrant},
      {"in flight", {.busy = true, .next_child = 10, .child_grant = 100}, SplitError::InFlight},
      {"exhausted", {.next_child = 0, .child_grant = 100}, SplitError::Drained},
      {"failed", {.next_child = 1, .child_grant = 100, .failed = true}, SplitError::Drained},
      {"wraps", {.next_child = 0xFFFFFFFE, .child_grant = 0xFFFFFFFF}, SplitError::Drained},
  };
  for (const auto& c : cases) {
    PlainTxState state = c.state;
    auto r = split_parent_frames(state, pdu(100));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    // A refused split may be tried again, so it must not use up numbers or mark anything as in
    // flight.
    EXPECT_EQ(state, c.state) << c.name;
  }
  EXPECT_EQ(to_string(SplitError::NoGrant), "NoGrant");
}

TEST(SplitParentFrames, LastNumberExhaustsTheNumbering) {
  PlainTxState state{.next_child = 0xFFFFFFFF, .child_grant = 0xFFFFFFFF};
  ASSERT_TRUE(split_parent_frames(state, pdu(5)));
  // The last number may still be used. The next one then wraps to 0, and 0 stands for exhausted.
  EXPECT_EQ(state.next_child, 0U);
  // Clears the first packet, so that the refusal comes from the numbering and not from data in
  // flight.
  state.busy = false;
  EXPECT_EQ(split_parent_frames(state, pdu(5)).error(), SplitError::Drained);
}

TEST(SplitStreamChildren, NumbersFromTheGivenChild) {
  // No state is passed in: the caller names the first number. 50 bytes split into 41 and 9.
  auto children = split_stream_children(500, 3, 2, pdu(50));
  ASSERT_EQ(children.size(), 2U);
  EXPECT_EQ(children[0].counter, 500U);
  EXPECT_EQ(children[1].counter, 501U);
  EXPECT_EQ(children[1].payload.size(), 9U);
  EXPECT_EQ(children[1].flags, tunnel_flag::last_child);
}

TEST(AcceptDataSequence, RepeatGapAndNext) {
  // Child 8 is expected next, so 7 is a repeat and 9 leaves a gap.
  ReassemblyState state{8};
  TunnelFrame f;
  f.payload = {1, 2};
  f.counter = 7;
  auto repeat = accept_data_sequence(state, f);
  ASSERT_TRUE(repeat);
  // A repeat is a success without data, so the caller can tell it from an error and does not
  // deliver the bytes twice.
  EXPECT_EQ(*repeat, std::nullopt);
  f.counter = 9;
  auto gap = accept_data_sequence(state, f);
  ASSERT_FALSE(gap);
  // The error names the missing child, and the state keeps waiting for 8, so a resent 8 is still
  // taken.
  EXPECT_EQ(gap.error(), DataGap{8});
  EXPECT_EQ(state.next_expected, 8U);
  f.counter = 8;
  auto next = accept_data_sequence(state, f);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(state.next_expected, 9U);
  // Numbering starts at 1, as 0 is not a valid counter.
  EXPECT_EQ(ReassemblyState{}.next_expected, 1U);
}

TEST(CtrlRequests, ByteExact) {
  EXPECT_EQ(as_vector(encode_open_request(kOwner, kHeadset, 1, 0x0A0B0C0D)),
            hex("01 0102030405060708 1A007D1371DA 01 0D0C0B0A"));
  // Without an address the field stays in place as six zero bytes, so the later fields don't move.
  EXPECT_EQ(as_vector(encode_open_request(kOwner, std::nullopt, 2, 0)),
            hex("01 0102030405060708 000000000000 02 00000000"));
  EXPECT_EQ(as_vector(encode_session_request(ctrl_op::begin, kOwner)), hex("04 0102030405060708"));
  EXPECT_EQ(as_vector(encode_status_request(0xFEDCBA9876543210ULL, status_page::tx, 0x11223344)),
            hex("03 FEDCBA9876543210 01 44332211"));
  // The lease field is written even when it is 0.
  EXPECT_EQ(as_vector(encode_lease_request(ctrl_op::heartbeat, kOwner, 0)), hex("06 0102030405060708 00000000"));
  EXPECT_EQ(as_vector(encode_lease_request(ctrl_op::end, kOwner, 7)), hex("05 0102030405060708 07000000"));
}

TEST(CtrlReplies, ShortOpenAndStatusHeader) {
  EXPECT_EQ(parse_short_reply(hex("05 10 0102030405060708")), (ShortReply{5, 0x10}));
  // One byte of the owner is missing, and the reply is refused even though the result doesn't hold
  // the owner.
  EXPECT_EQ(parse_short_reply(hex("05 10 01020304050607")), std::nullopt);
  EXPECT_EQ(parse_open_reply(hex("01 01 0102030405060708 44332211")), (OpenReply{1, kOwner, 0x11223344}));
  EXPECT_EQ(parse_open_reply(hex("02 01 0102030405060708 44332211")), std::nullopt);
  EXPECT_EQ(parse_open_reply(hex("01 01 0102030405060708 443322")), std::nullopt);
  // The nonce is read high byte first, like the owner, and the page number follows it.
  EXPECT_EQ(parse_status_reply_header(hex("03 21 0000000000000009 04")), (StatusReplyHeader{0x21, 9, 4}));
  EXPECT_EQ(parse_status_reply_header(hex("03 21 0000000000000009")), std::nullopt);
  EXPECT_EQ(parse_status_reply_header(hex("04 00 0000000000000009 04")), std::nullopt);
}

// Flags 0x03 in byte 12 announce both optional parts: bit 0 the peer address and bit 1 the limits.
std::vector<std::uint8_t> core_page() {
  auto p = padded(hex("03 00 00000000000000AA 00"), 35);
  p[11] = 0x11;
  p[12] = 0x03;
  p[13] = 0x13;
  const auto wire = hex("1A 00 7D 13 71 DA");
  std::copy(wire.begin(), wire.end(), p.begin() + 14);
  put_le32(p, 20, 0x01020304);
  p[24] = 0x05;
  put_le16(p, 25, 0x003D);
  put_le32(p, 27, 0x77);
  put_le32(p, 31, 0x99);
  return p;
}

TEST(CoreStatusPage, Fields) {
  auto page = parse_core_status(core_page());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->byte11, 0x11);
  EXPECT_EQ(page->flags, 0x03);
  EXPECT_EQ(page->byte13, 0x13);
  EXPECT_EQ(page->peer, kHeadset);
  EXPECT_EQ(page->limit_word, 0x01020304U);
  EXPECT_EQ(page->limit_byte, 5);
  EXPECT_EQ(page->capabilities, 0x003D);
  EXPECT_EQ(page->open_ticket, 0x77U);
  EXPECT_EQ(page->core_tail, 0x99U);
}

TEST(CoreStatusPage, Checks) {
  auto p = core_page();
  EXPECT_EQ(parse_core_status(std::span(p).first(34)).error(), PageCheck::ExactPayloadLength);
  auto longer = p;
  longer.push_back(0);
  EXPECT_EQ(parse_core_status(longer).error(), PageCheck::ExactPayloadLength);
  auto code = p;
  code[0] = 4;
  EXPECT_EQ(parse_core_status(code).error(), PageCheck::WrongCode);
  auto page = p;
  page[10] = 1;
  page[1] = 1;  // the page is checked before the status
  EXPECT_EQ(parse_core_status(page).error(), PageCheck::WrongPageForPayloadType);
  auto status = p;
  status[1] = 1;
  EXPECT_EQ(parse_core_status(status).error(), PageCheck::NonOkStatusRequiresPrefixOnly);
  auto no_peer = p;
  // Bit 0 is cleared while the address is still filled in. Stale bytes in a part declared absent
  // are an error and are not ignored.
  no_peer[12] = 0x02;
  EXPECT_EQ(parse_core_status(no_peer).error(), PageCheck::AbsentPeerMustBeZero);
  auto no_limits = p;
  // The same for bit 1: the limit fields from byte 20 on are still set.
  no_limits[12] = 0x01;
  EXPECT_EQ(parse_core_status(no_limits).error(), PageCheck::AbsentLimitsMustBeZero);
  EXPECT_EQ(to_string(PageCheck::AbsentLimitsMustBeZero), "ABSENT_LIMITS_MUST_BE_ZERO");
}

// State 0 means no lease and leaves bytes 12 to 35 zero. The tail at byte 36 is set in either
// case.
std::vector<std::uint8_t> lease_page(std::uint8_t state) {
  auto p = padded(hex("03 00 0000000000000001 03"), 40);
  p[11] = state;
  if (state != 0) {
    put_le32(p, 12, 7);
    put_be64(p, 16, kOwner);
    put_le32(p, 24, 0x55);
    p[28] = 0x66;
    const auto wire = hex("1A 00 7D 13 71 DA");
    std::copy(wire.begin(), wire.end(), p.begin() + 29);
    p[35] = 0x01;
  }
  put_le32(p, 36, 0xABCD);
  return p;
}

TEST(LeaseStatusPage, FieldsAndChecks) {
  auto lease = parse_lease_status(lease_page(2));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->state, 2);
  EXPECT_EQ(lease->lease_id, 7U);
  EXPECT_EQ(lease->owner, kOwner);
  EXPECT_EQ(lease->lease_word, 0x55U);
  EXPECT_EQ(lease->lease_byte, 0x66);
  EXPECT_EQ(lease->peer, kHeadset);
  EXPECT_EQ(lease->lease_flag_byte, 1);
  EXPECT_EQ(lease->lease_tail, 0xABCDU);

  // No lease: the tail may be set, anything in bytes 12..35 may not.
  ASSERT_TRUE(parse_lease_status(lease_page(0)));
  // The three places test the start, the middle and the end of the range that must be zero.
  for (std::size_t at : {12U, 20U, 35U}) {
    auto p = lease_page(0);
    p[at] = 1;
    EXPECT_EQ(parse_lease_status(p).error(), PageCheck::AbsentLeaseMustBeZero) << at;
  }
  auto wrong_page = lease_page(2);
  wrong_page[10] = 4;
  EXPECT_EQ(parse_lease_status(wrong_page).error(), PageCheck::WrongPageForPayloadType);
}

// Builds the three valid forms. An available target has reason 0 and a ticket, an unavailable one
// has reason 19 and ticket 0, and an absent one has reason 20 with its other target fields zero.
std::vector<std::uint8_t> target_page(bool present, bool available) {
  auto p = padded(hex("03 00 0000000000000009 04 01"), 32);
  if (present) {
    p[12] = 1;
    p[13] = 1;
    const auto wire = hex("1A 00 7D 13 71 DA");
    std::copy(wire.begin(), wire.end(), p.begin() + 14);
    p[20] = 1;
    p[21] = available ? 1 : 0;
    p[22] = available ? 0 : 19;
    p[23] = 1;
    put_le32(p, 24, available ? 0x12 : 0);
  } else {
    p[22] = 20;
  }
  put_le32(p, 28, 0x42);
  return p;
}

TEST(TargetStatusPage, ValidPages) {
  auto offered = parse_target_page(target_page(true, true));
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->present);
  EXPECT_TRUE(offered->available);
  EXPECT_TRUE(offered->upgrade);
  EXPECT_EQ(offered->identity_kind, 1);
  EXPECT_EQ(offered->address, kHeadset);
  EXPECT_EQ(offered->route, 1);
  EXPECT_EQ(offered->reason, 0);
  EXPECT_EQ(offered->ticket, 0x12U);
  EXPECT_EQ(offered->target_word, 0x42U);
  EXPECT_TRUE(parse_target_page(target_page(true, false)));
  auto absent = parse_target_page(target_page(false, false));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->present);
  // An absent target has no address at all, instead of one made of zeros.
  EXPECT_EQ(absent->address, std::nullopt);
  EXPECT_EQ(absent->reason, 20);
}

TEST(TargetStatusPage, Checks) {
  struct Case {
    const char* name;
    bool present, available;
    std::size_t at;
    std::uint8_t value;
    PageCheck expected;
  };
  // Byte 9 is the only nonzero byte of the nonce, so clearing it makes the nonce 0. Reason 5 is
  // unknown in itself, while 0 and 19 are known reasons that contradict the rest of the page.
  const Case cases[] = {
      {"nonce before op", true, true, 9, 0, PageCheck::ZeroNonce},
      {"op", true, true, 0, 4, PageCheck::WrongStatusCommand},
      {"status", true, true, 1, 1, PageCheck::NonOkStatusRequiresPrefixOnly},
      {"page", true, true, 10, 3, PageCheck::WrongPageForPayloadType},
      {"schema", true, true, 11, 2, PageCheck::TargetUnknownSchema},
      {"present 2", true, true, 12, 2, PageCheck::TargetNotBoolean},
      {"available 2", true, true, 21, 2, PageCheck::TargetNotBoolean},
      {"upgrade 2", true, true, 23, 2, PageCheck::TargetNotBoolean},
      {"reason 5", true, false, 22, 5, PageCheck::TargetUnknownReason},
      {"identity", true, true, 13, 2, PageCheck::TargetInvalidIdentity},
      {"route 3", true, true, 20, 3, PageCheck::TargetUnknownRoute},
      {"unavailable reason 0", true, false, 22, 0, PageCheck::TargetInvalidReason},
      {"available reason 19", true, true, 22, 19, PageCheck::TargetInvalidReason},
      {"available ticket 0", true, true, 24, 0, PageCheck::TargetInvalidTicket},
      {"unavailable ticket", true, false, 25, 1, PageCheck::TargetInvalidTicket},
      {"absent reason 19", false, false, 22, 19, PageCheck::TargetInvalidReason},
      {"absent route", false, false, 20, 1, PageCheck::TargetAbsentMustBeZero},
      {"absent ticket", false, false, 27, 1, PageCheck::TargetAbsentMustBeZero},
  };
  for (const auto& c : cases) {
    auto p = target_page(c.present, c.available);
    p[c.at] = c.value;
    auto r = parse_target_page(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // Both markers for no address are refused when the target claims to be present.
  for (std::uint8_t fill : {0x00, 0xFF}) {
    auto p = target_page(true, true);
    std::fill(p.begin() + 14, p.begin() + 20, fill);
    EXPECT_EQ(parse_target_page(p).error(), PageCheck::TargetInvalidIdentity);
  }
  EXPECT_EQ(parse_target_page(std::vector<std::uint8_t>(31)).error(), PageCheck::ExactPayloadLength);
  EXPECT_EQ(to_string(PageCheck::TargetInvalidReason), "TARGET_INVALID_REASON");
  EXPECT_EQ(to_string(PageCheck::EndRequiresLeaseId), "END_REQUIRES_LEASE_ID");
}

// Only states 2 and 3 carry the pair of numbers at bytes 32 and 36; in the others these bytes stay
// zero.
std::vector<std::uint8_t> tx_page(std::uint8_t state) {
  auto p = padded(hex("03 00 0000000000000003 01"), 40);
  p[11] = state;
  p[12] = 0x21;
  put_le32(p, 13, 4);
  put_le32(p, 17, 30);
  put_le32(p, 21, 60);
  put_le32(p, 25, 29);
  put_le16(p, 29, 100);
  p[31] = 1;
  if (state == 2 || state == 3) {
    put_le32(p, 32, 8);
    put_le32(p, 36, 9);
  }
  return p;
}

TEST(TxStatusPage, FieldsAndChecks) {
  auto tx = parse_tx_status(tx_page(2));
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx, (TxStatus{2, 0x21, 4, 30, 60, 29, 100, true, 8, 9}));
  EXPECT_TRUE(parse_tx_status(tx_page(5)));

  auto not_bool = tx_page(1);
  not_bool[31] = 2;
  EXPECT_EQ(parse_tx_status(not_bool), std::nullopt);
  auto stale_accepted = tx_page(1);
  // Byte 31 now says nothing was accepted, but the accepted figures 29 and 100 are still there, so
  // the page contradicts itself.
  stale_accepted[31] = 0;
  EXPECT_EQ(parse_tx_status(stale_accepted), std::nullopt);
  auto stray_pending = tx_page(1);
  // Byte 39 belongs to the pending pair, which state 1 must not have.
  stray_pending[39] = 1;
  EXPECT_EQ(parse_tx_status(stray_pending), std::nullopt);
  auto refused = tx_page(1);
  refused[1] = 1;
  EXPECT_EQ(parse_tx_status(refused), std::nullopt);
  const auto page = tx_page(1);
  // One byte short of 40 is refused; the page is not read in part.
  EXPECT_EQ(parse_tx_status(std::span(page).first(39)), std::nullopt);
}

TEST(TunnelEvents, LinkUp) {
  // The owner is written high byte first and the other numbers low byte first: 2A 00 00 00 is 42
  // and 00 04 is 1024.
  auto p = hex("01 2A000000 0102030405060708 1A007D1371DA 0004 3E00 07 19000000 01000000");
  ASSERT_EQ(p.size(), 32U);
  auto e = parse_link_up(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (LinkUp{42, kOwner, kHeadset, 1024, 62, 7, 25, 1}));
  EXPECT_EQ(parse_link_up(std::span(p).first(31)), std::nullopt);
  auto zero_peer = p;
  std::fill(zero_peer.begin() + 13, zero_peer.begin() + 19, 0);
  // A zero address does not spoil the event; it only means that no peer is known.
  EXPECT_EQ(parse_link_up(zero_peer)->peer, std::nullopt);
  p[0] = 2;
  EXPECT_EQ(parse_link_up(p), std::nullopt);
}

TEST(TunnelEvents, LinkDownTxAcceptedControlComplete) {
  auto down = hex("02 05 01000000 0200000000000000 03000000");
  EXPECT_EQ(parse_link_down(down), (LinkDown{5, 1, 2, 3}));
  // The event is 18 bytes long, so one fewer is refused.
  EXPECT_EQ(parse_link_down(std::span(down).first(17)), std::nullopt);

  auto accepted = hex("03 0A000000 0C000000 6400 01000000 40000000 04 09000000");
  ASSERT_EQ(accepted.size(), 24U);
  EXPECT_EQ(parse_tx_accepted(accepted), (TxAccepted{10, 12, 100, 1, 64, 4, 9}));
  // This event and the control completion below are both 24 bytes long, so only the first byte
  // tells them apart.
  accepted[0] = 4;
  EXPECT_EQ(parse_tx_accepted(accepted), std::nullopt);

  auto complete = hex("04 05000000 0102030405060708 00 00 07000000 02 00000000");
  ASSERT_EQ(complete.size(), 24U);
  EXPECT_EQ(parse_control_complete(complete), (ControlComplete{5, kOwner, 0, 0, 7, 2, 0}));
  // One byte too many is refused as well: the length has to match exactly.
  complete.push_back(0);
  EXPECT_EQ(parse_control_complete(complete), std::nullopt);
}

}  // namespace
}  // namespace tamri::dongle_protocol
