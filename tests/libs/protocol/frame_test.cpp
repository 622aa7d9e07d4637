// Frame encoding, decoding and the receive-buffer scanner.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <random>

#include "support/reference_frame_scanner.h"

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(const GaiaPacket& p, bool checksum = false) { return encode_frame_v1(p, checksum).value(); }

TEST(EncodeFrame, OneByteLengthWithAndWithoutChecksum) {
  const GaiaPacket p{0x001D, 0x0A03, {0x01}};
  EXPECT_EQ(frame_of(p), (Bytes{0xFF, 0x01, 0x00, 0x01, 0x00, 0x1D, 0x0A, 0x03, 0x01}));
  Bytes with = {0xFF, 0x01, 0x01, 0x01, 0x00, 0x1D, 0x0A, 0x03, 0x01};
  std::uint8_t x = 0;
  for (auto b : with) x ^= b;
  with.push_back(x);
  EXPECT_EQ(frame_of(p, true), with);
}

TEST(EncodeFrame, LengthFieldWidensAt256) {
  const auto f255 = frame_of({0x001D, 0x0001, Bytes(255, 0xAB)});
  EXPECT_EQ(f255[2], 0x00);
  EXPECT_EQ(f255[3], 0xFF);
  EXPECT_EQ(f255.size(), 8u + 255);
  const auto f256 = frame_of({0x001D, 0x0001, Bytes(256, 0xAB)});
  EXPECT_EQ(f256[2], 0x02);
  EXPECT_EQ(f256[3], 0x01);
  EXPECT_EQ(f256[4], 0x00);
  EXPECT_EQ(f256.size(), 9u + 256);
  EXPECT_EQ(encode_frame({0x001D, 1, {}}, false, 3).value()[1], 3);
}

TEST(EncodeFrame, RefusesPayloadTheLengthFieldCannotHold) {
  EXPECT_TRUE(encode_frame_v1({0x001D, 1, Bytes(65535, 0)}, true).has_value());
  auto r = encode_frame_v1({0x001D, 1, Bytes(65536, 0)}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload_size, 65536u);
}

TEST(DecodeFrame, RoundTripsWithConsumedCount) {
  for (std::size_t len : {0u, 1u, 255u, 256u, 1000u}) {
    for (bool ck : {false, true}) {
      GaiaPacket p{0x000A, 0x8300, Bytes(len, 0x5A)};
      auto bytes = frame_of(p, ck);
      const std::size_t frame_len = bytes.size();
      bytes.push_back(0x77);  // trailing bytes are left alone
      auto d = decode_frame(bytes);
      ASSERT_TRUE(d) << len << ck;
      EXPECT_EQ(d->packet, p);
      EXPECT_EQ(d->consumed, frame_len);
    }
  }
}

// The decoder's refusals and their texts: too short (for the header, the wide length, the
// announced length), a wrong start byte, a checksum that does not match.
TEST(DecodeFrame, Errors) {
  struct Case {
    Bytes in;
    DecodeError err;
    const char* text;
  };
  const Case cases[] = {
      {{0xFF, 0x01}, DecodeError::too_short(4, 2), "buffer too short: need 4, have 2"},
      {{0x05, 0x01, 0x00, 0x00}, DecodeError::bad_start_byte(0x05), "bad start-of-frame byte: 0x05"},
      {{0xFF, 0x01, 0x02, 0x00}, DecodeError::too_short(5, 4), "buffer too short: need 5, have 4"},
      {{0xFF, 0x01, 0x00, 0x05}, DecodeError::too_short(13, 4), "buffer too short: need 13, have 4"},
      {{0xFF, 0x01, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x01, 0x00}, DecodeError::checksum_mismatch(0xE3, 0x00),
       "checksum mismatch: expected 0xe3, got 0x00"},
      {{0xFF, 0x01, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x01, 0xFF}, DecodeError::checksum_mismatch(0xE3, 0xFF),
       "checksum mismatch: expected 0xe3, got 0xff"},
  };
  for (const auto& c : cases) {
    auto d = decode_frame(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.err);
    EXPECT_EQ(to_string(d.error()), c.text);
  }
}

TEST(DecodeFrame, VersionByteIsIgnored) {
  auto bytes = frame_of({0x001D, 0x0B03, {1}});
  bytes[1] = 3;
  EXPECT_EQ(decode_frame(bytes)->packet, (GaiaPacket{0x001D, 0x0B03, {1}}));
}

TEST(ScanFrame, CutsPacketsAndWaitsForPartialFrames) {
  const GaiaPacket a{0x001D, 0x0B01, {1, 2, 3}};
  const GaiaPacket b{0x001D, 0x1A81, {4}};
  Bytes bytes = {0x00, 0x13};  // garbage before the first frame
  auto fa = frame_of(a, true), fb = frame_of(b);
  bytes.insert(bytes.end(), fa.begin(), fa.end());
  bytes.insert(bytes.end(), fb.begin(), fb.end() - 1);
  FrameBuffer buf(bytes);
  EXPECT_EQ(scan_frame(buf), a);
  EXPECT_EQ(scan_frame(buf), std::nullopt);
  EXPECT_EQ(buf.size(), fb.size() - 1);  // the partial frame stays
  const Bytes last = {fb.back()};
  buf.append(last);
  EXPECT_EQ(scan_frame(buf), b);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(scan_frame(buf), std::nullopt);
}

TEST(ScanFrame, DamagedFrameCostsItsStartByte) {
  const GaiaPacket good{0x001D, 0x0B03, {9}};
  auto bad = frame_of({0x001D, 0x0B05, {1, 2}}, true);
  bad.back() ^= 0x55;
  auto fg = frame_of(good);
  FrameBuffer buf(bad);
  buf.append(fg);
  EXPECT_EQ(scan_frame(buf), good);
  EXPECT_TRUE(buf.empty());
}

TEST(ScanFrame, GarbageWithoutStartByteIsKeptUpToTheBound) {
  FrameBuffer buf(Bytes(100, 0x42));
  EXPECT_EQ(scan_frame(buf), std::nullopt);
  EXPECT_EQ(buf.size(), 100u);
  buf.append(Bytes(kScanBufferLimit - 100, 0x42));
  EXPECT_EQ(scan_frame(buf), std::nullopt);
  EXPECT_EQ(buf.size(), kScanBufferLimit);
  buf.append(Bytes{0x42});
  EXPECT_EQ(scan_frame(buf), std::nullopt);
  EXPECT_TRUE(buf.empty());
  // A frame arriving after the dropped garbage is found as usual.
  const GaiaPacket p{0x001D, 0x0B00, {}};
  buf.append(frame_of(p));
  EXPECT_EQ(scan_frame(buf), p);
}

TEST(ScanFrame, ManyDamagedStartsStayLinear) {
  // Every byte a start byte of a frame with a bad checksum: drains without a packet.
  Bytes bytes;
  for (int i = 0; i < 20000; ++i) {
    const Bytes f = {0xFF, 0x01, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x01, 0x00};
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  FrameBuffer buf(bytes);
  EXPECT_EQ(scan_frame(buf), std::nullopt);
  EXPECT_LT(buf.size(), 9u);
}

TEST(ScanFrame, OneReadOfManyFramesGivesThemAllInOrder) {
  // One large read holding many frames, then the rest of a split one: every packet comes
  // out in order and only the split frame's head stays.
  Bytes bytes;
  std::vector<GaiaPacket> sent;
  for (std::uint16_t i = 0; i < 5000; ++i) {
    sent.push_back({0x001D, i, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
    auto f = frame_of(sent.back(), i % 2 == 0);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  const auto tail = frame_of({0x001D, 0x0001, {7, 7, 7}});
  bytes.insert(bytes.end(), tail.begin(), tail.begin() + 4);
  FrameBuffer buf;
  buf.append(bytes);
  std::vector<GaiaPacket> got;
  while (auto p = scan_frame(buf)) got.push_back(std::move(*p));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(buf.size(), 4u);
  buf.append(std::span<const std::uint8_t>(tail).subspan(4));
  EXPECT_EQ(scan_frame(buf), (GaiaPacket{0x001D, 0x0001, {7, 7, 7}}));
  EXPECT_TRUE(buf.empty());
}

// Feeds the bytes in reads of `step` bytes to the scanner and to the plain rule, scanning
// after each read until nothing comes, and checks that both give the same packets and
// keep the same bytes.
void expect_same_as_rule(const Bytes& stream, std::size_t step, const std::string& name) {
  FrameBuffer buffer;
  test::ReferenceFrameScanner rule;
  std::size_t packets = 0;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const auto read = std::span<const std::uint8_t>(stream).subspan(at, std::min(step, stream.size() - at));
    buffer.append(read);
    rule.append(read);
    for (;;) {
      auto got = scan_frame(buffer);
      auto want = rule.scan();
      ASSERT_EQ(got, want) << name << ", read of " << step << " at " << at << ", packet " << packets;
      if (!got) break;
      ++packets;
    }
    ASSERT_EQ(buffer.size(), rule.pending().size()) << name << ", read of " << step << " at " << at;
  }
  const auto pending = buffer.pending();
  EXPECT_EQ(Bytes(pending.begin(), pending.end()), rule.pending()) << name << ", read of " << step;
}

TEST(ScanFrame, AcceptsExactlyWhatTheRuleAccepts) {
  const auto good = frame_of({0x001D, 0x0B03, {0xFF, 0x01, 0xFF, 0x00}}, true);
  auto damaged = frame_of({0x001D, 0x0B05, {0xFF, 0x01, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x01, 0xE3, 0x11}}, true);
  damaged.back() ^= 0x5A;
  const auto wide = frame_of({0x001D, 0x0A01, Bytes(300, 0xFF)}, true);
  const auto plain = frame_of({0x000A, 0x8300, {0x01, 0xFF, 0x02}});
  // A frame hidden inside a damaged one's payload is found once the outer start is dropped.
  Bytes nested = frame_of({0x001D, 0x0001, {}}, true);
  nested.insert(nested.begin(), {0xFF, 0x01, 0x01, static_cast<std::uint8_t>(nested.size() + 4), 0x00, 0x1D, 0x00, 0x02});
  nested.push_back(0x00);  // the outer frame's checksum, wrong
  Bytes mixed;
  for (const Bytes* part : std::initializer_list<const Bytes*>{&good, &damaged, &wide, &plain, &nested, &damaged, &good})
    mixed.insert(mixed.end(), part->begin(), part->end());
  std::vector<std::pair<std::string, Bytes>> streams = {
      {"frames and damage", mixed},
      {"start bytes only", Bytes(kMaxFrameSize + 40, 0xFF)},
      {"a damaged checksum frame run", [] {
         Bytes out;
         for (int i = 0; i < 500; ++i) out.insert(out.end(), {0xFF, 0x01, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x01, 0x00});
         return out;
       }()},
      {"garbage past the bound", [&] {
         Bytes out(kScanBufferLimit + 5, 0x42);
         out.insert(out.end(), good.begin(), good.end());
         return out;
       }()},
  };
  // Random streams made mostly of bytes that build plausible headers.
  std::mt19937 random(31);
  const std::uint8_t likely[] = {0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x01, 0x02, 0x03, 0x1D, 0x05};
  for (int n = 0; n < 40; ++n) {
    Bytes out;
    const std::size_t size = 200 + random() % 6000;
    while (out.size() < size) {
      if (random() % 4 == 0) {
        auto f = frame_of({0x001D, static_cast<std::uint16_t>(random()), Bytes(random() % 40, 0xFF)}, random() % 2);
        out.insert(out.end(), f.begin(), f.end());
      } else {
        out.push_back(random() % 3 ? likely[random() % std::size(likely)] : static_cast<std::uint8_t>(random()));
      }
    }
    streams.emplace_back("random " + std::to_string(n), std::move(out));
  }
  for (const auto& [name, stream] : streams) {
    // The plain rule searches start-less bytes again at every read: small reads of the
    // long run of them would take it minutes.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{990}, stream.size()})
      if (name != "garbage past the bound" || step >= 990) expect_same_as_rule(stream, step, name);
  }
}

TEST(ScanFrame, AMegabyteOfStartBytesGivesNothingAndStaysBounded) {
  // A peer sending nothing but 0xFF: every byte starts a candidate that announces the
  // largest checksummed frame, and each fails its checksum once it is whole.
  const Bytes read(990, 0xFF);
  FrameBuffer buffer;
  std::size_t received = 0;
  while (received < 1024 * 1024) {
    buffer.append(read);
    received += read.size();
    ASSERT_EQ(scan_frame(buffer), std::nullopt);
    ASSERT_LT(buffer.size(), kMaxFrameSize);
  }
  // What waits is the newest candidate, one byte short of a whole frame or less.
  EXPECT_EQ(buffer.size(), kMaxFrameSize - 1);
}

TEST(PayloadLimit, Table) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1},     {8, 1},       {13, 1},         {14, 2},         {263, 251},
      {264, 251}, {1024, 1011}, {65544, 65531}, {100000, 65531}, {0xFFFFFFFF, 65531},
  };
  for (auto [size, limit] : cases) EXPECT_EQ(payload_limit_for_packet(size), limit) << size;
}

TEST(Packet, WordsAndReplyMatching) {
  EXPECT_EQ(request_word(5, 6), 0x0A06);
  EXPECT_EQ(command_word(5, PacketType::Response, 6), 0x0B06);
  EXPECT_EQ(command_word(5, PacketType::Error, 6), 0x0B86);
  EXPECT_EQ(command_word(5, PacketType::Notification, 0), 0x0A80);
  EXPECT_TRUE(reply_matches(kVendorGaia, 0x0A06, 0x0B86));
  EXPECT_FALSE(reply_matches(kVendorGaia, 0x0A06, 0x0B07));
  EXPECT_TRUE(reply_matches(kVendorLegacy, 0x0300, 0x8300));
  EXPECT_FALSE(reply_matches(kVendorLegacy, 0x0300, 0x8301));
}

TEST(Packet, RejectReasonFromStatus) {
  EXPECT_EQ(reject_reason_from_status(Bytes{0x07}), (RejectStatus{RejectReason::InProgress, 0x07}));
  EXPECT_EQ(reject_reason_from_status(Bytes{0x2A}), (RejectStatus{RejectReason::Other, 0x2A}));
  EXPECT_EQ(reject_reason_from_status(Bytes{}), (RejectStatus{RejectReason::Other, 0xFF}));
  EXPECT_EQ(reject_reason_name(RejectReason::InvalidParameter), "invalid_parameter");
}

}  // namespace
}  // namespace tamri::protocol
