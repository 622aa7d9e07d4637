/*
 * Hand-built byte vectors go through the frame encoder, the frame decoder and the payload parsers,
 * and the results are compared with literal bytes, decoded fields or rendered error text. A
 * decoded control frame yields a payload, and the record parsers take such payloads as plain byte
 * spans. Two builders, one for info and one for peer payloads, produce well-formed input that a
 * test then alters to reach one refusal. Many errors are compared through to_string, so their
 * exact wording is pinned as well. The tests share no mutable state and can run in any order.
 */
#include "dongle-protocol/v2.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace tamri::dongle_protocol {
namespace {

using test::hex;
using test::padded;
using test::put_le16;
using test::put_le32;

// Copies the report into a vector so that it compares directly with the vector from padded.
std::vector<std::uint8_t> report(const ControlReport& r) { return {r.begin(), r.end()}; }

// The header takes 8 bytes: report id, major, kind, opcode, request id in little-endian order, a
// zero, then the payload length. Id 0x1234 therefore appears as 34 12, and a two-byte payload puts
// 02 at index 7 and its data from index 8.
TEST(ControlFrameEncode, ByteExact) {
  struct Case {
    std::uint8_t op;
    std::uint16_t id;
    std::vector<std::uint8_t> payload;
    std::string expected_head;
  };
  const Case cases[] = {
      {opcode::get_info, 1, {}, "21 02 01 01 01 00 00 00"},
      {opcode::set_mode, 0x1234, {0x01, 0xFF}, "21 02 01 10 34 12 00 02 01 FF"},
      {opcode::status_v3, 0xFFFF, {0x01}, "21 02 01 03 FF FF 00 01 01"},
  };
  for (const auto& c : cases) {
    auto frame = encode_control_frame(c.op, c.id, c.payload);
    ASSERT_TRUE(frame) << c.expected_head;
    // Padding the expected head to the whole frame size means the tail behind the payload is
    // compared too, not just the header.
    EXPECT_EQ(report(*frame), padded(hex(c.expected_head), kControlFrameSize));
  }
  // 55 bytes is the largest payload: 8 header bytes plus 55 put the last payload byte at index 62.
  auto full = encode_control_frame(0x14, 7, std::vector<std::uint8_t>(55, 0xAB));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[7], 55);
  EXPECT_EQ((*full)[62], 0xAB);
}

TEST(ControlFrameEncode, Refusals) {
  // The id is checked before the payload length is looked at.
  auto zero = encode_control_frame(1, 0, std::vector<std::uint8_t>(56));
  ASSERT_FALSE(zero);
  EXPECT_EQ(to_string(zero.error()), "ZeroRequestId");
  // The same 56 bytes with a valid id now reach the length check, one byte over the limit. The
  // error carries the refused length.
  auto long_payload = encode_control_frame(1, 1, std::vector<std::uint8_t>(56));
  ASSERT_FALSE(long_payload);
  EXPECT_EQ(long_payload.error(), (FrameError{FrameErrorKind::PayloadTooLong, 56}));
  EXPECT_EQ(to_string(long_payload.error()), "PayloadTooLong(56)");
}

// A read may be shorter than a full report as long as it holds the header and the declared
// payload. Length 13 needs 8 + 13 = 21 bytes, so 21 decode and 20 fail, and the error reports the
// declared 13 rather than the size received. Numbers in the texts are decimal, which turns report
// id 0x21 into 33.
TEST(ControlFrameDecode, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;  // none: decodes
  };
  // Sets the length byte independently of the buffer size, so the two can disagree. The size must
  // be at least 8 because index 7 is written.
  auto frame = [](std::uint8_t length, std::size_t size) {
    auto b = padded(hex("22 02 02 04 05 00 00"), size);
    b[7] = length;
    return b;
  };
  const Case cases[] = {
      {"full payload", frame(55, 63), std::nullopt},
      {"length 56", frame(56, 63), "BadLength(56)"},
      {"short read fits", frame(13, 21), std::nullopt},
      {"short read too short", frame(13, 20), "BadLength(13)"},
      {"seven bytes", padded(hex("22 02 02"), 7), "Truncated(7)"},
      {"report 0x21", padded(hex("21 02 02"), 63), "WrongReportId(33)"},
      {"major 3", padded(hex("22 03 02"), 63), "UnsupportedMajor(3)"},
      {"request kind", padded(hex("22 02 01"), 63), "WrongKind(1)"},
      {"completion event", padded(hex("22 02 03 81 09 00 05 08 10 06 01"), 63), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_control_frame(c.bytes);
    if (c.error) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(to_string(decoded.error()), *c.error) << c.name;
    } else {
      EXPECT_TRUE(decoded) << c.name;
    }
  }
}

TEST(ControlFrameDecode, FieldsAndPayloadCopy) {
  auto bytes = padded(hex("22 02 03 81 09 00 05 08 10 06 01 00 00 00 00 00"), 63);
  bytes[20] = 0xEE;  // past the payload: ignored
  // Length byte 8 selects indexes 8 to 15, so the payload must end before the changed byte at
  // index 20.
  auto f = decode_control_frame(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, frame_kind::event);
  EXPECT_EQ(f->opcode, opcode::completion_event);
  EXPECT_EQ(f->request_id, 9);
  EXPECT_EQ(f->status, 5);
  EXPECT_EQ(f->payload, hex("10 06 01 00 00 00 00 00"));
}

// The mode comes first and the transport policy second, with 0xFF standing for no policy given. In
// the mute payload the first byte stays 1 and only the second follows the argument.
TEST(SetModePayloads, Bytes) {
  EXPECT_EQ(encode_set_mode_payload(DongleMode::Gaming, TransportPolicy::Auto), (std::array<std::uint8_t, 2>{1, 3}));
  EXPECT_EQ(encode_set_mode_payload(DongleMode::Broadcast, std::nullopt), (std::array<std::uint8_t, 2>{2, 0xFF}));
  EXPECT_EQ(encode_set_local_mic_mute_payload(true), (std::array<std::uint8_t, 2>{1, 1}));
  EXPECT_EQ(encode_set_local_mic_mute_payload(false), (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_EQ(to_string(TransportPolicy::Auto), "auto");
  EXPECT_EQ(to_string(DongleMode::Hq), "hq");
}

// Builds an info payload of the minimum 44 bytes. Multi-byte fields are little-endian, and the
// tests below rely on these offsets when they change single bytes.
std::vector<std::uint8_t> info_payload() {
  std::vector<std::uint8_t> p(44, 0);
  p[0] = 'T';
  p[1] = 'A';
  p[2] = 'M';
  p[3] = 'R';
  p[4] = 2;
  p[6] = 1;
  p[7] = 4;
  p[8] = 7;
  p[9] = 1;
  p[10] = 2;
  p[11] = 3;
  put_le32(p, 18, 0x01020304);
  // Bit n stands for opcode n: bits 1, 3 and 16 announce get_info, status_v3 and set_mode (0x10).
  put_le32(p, 28, (1U << 1) | (1U << 3) | (1U << 16));
  put_le32(p, 32, (1U << 1) | (1U << 6));
  put_le32(p, 40, 1U << 11);
  return p;
}

TEST(DongleInfoParse, Fields) {
  auto info = parse_dongle_info(info_payload());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->firmware, (FirmwareVersion{1, 4, 7}));
  EXPECT_EQ(info->variant, 1);
  EXPECT_EQ(info->channel, 2);
  EXPECT_EQ(info->trust, 3);
  EXPECT_EQ(info->build, 0x01020304U);
  EXPECT_TRUE(info->supports_opcode(opcode::status_v3));
  EXPECT_FALSE(info->supports_opcode(opcode::status));
  EXPECT_TRUE(info->supports_opcode(opcode::set_mode));
  // Opcode 0x80 would be bit 128, outside the mask. It has to be answered without a shift, since
  // shifting by the type's width or more is undefined.
  EXPECT_FALSE(info->supports_opcode(0x80));
  EXPECT_TRUE(info->has_capability(11));
  EXPECT_EQ(codec_list(info->codec_mask), (std::vector<std::uint8_t>{1, 6}));
}

// Only three 0xFF bytes together mean that no version is known, and parsing still succeeds then.
// 255.255.0 remains an ordinary version.
TEST(DongleInfoParse, VersionBytes) {
  auto p = info_payload();
  p[6] = p[7] = p[8] = 0xFF;
  EXPECT_EQ(parse_dongle_info(p)->firmware, std::nullopt);
  p[8] = 0x00;
  EXPECT_EQ(parse_dongle_info(p)->firmware, (FirmwareVersion{255, 255, 0}));
}

TEST(DongleInfoParse, Refusals) {
  auto p = info_payload();
  auto short_payload = parse_dongle_info(std::span(p).first(43));
  ASSERT_FALSE(short_payload);
  EXPECT_EQ(to_string(short_payload.error()), "TooShort { need: 44, got: 43 }");
  // Each refusal starts from a fresh copy of the valid payload, so a single fault decides the
  // error.
  auto major = p;
  major[4] = 3;
  EXPECT_EQ(to_string(parse_dongle_info(major).error()), "UnsupportedMajor(3)");
  auto magic = p;
  magic[3] = 'X';
  EXPECT_EQ(to_string(parse_dongle_info(magic).error()), "BadMagic");
  p.push_back(0x55);  // longer payloads are fine
  EXPECT_TRUE(parse_dongle_info(p));
}

// Every byte holds its offset plus one, so an expected value reveals where its field starts: mode
// 9 is read at offset 8, and radio rate 0x1C1B1A19 at offsets 24 to 27. A field moved by one byte
// fails here.
TEST(DongleStatusParse, EveryField) {
  std::vector<std::uint8_t> p(48);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i + 1);
  auto s = parse_dongle_status(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sequence, 0x04030201U);
  EXPECT_EQ(s->flags, 0x08070605U);
  EXPECT_EQ(s->mode, 9);
  EXPECT_EQ(s->transport_policy, 10);
  EXPECT_EQ(s->requested_mode, 11);
  EXPECT_EQ(s->requested_transport_policy, 12);
  EXPECT_EQ(s->connection, 14);
  EXPECT_EQ(s->active_transport, 15);
  EXPECT_EQ(s->codec, 16);
  EXPECT_EQ(s->activity, 0x1211);
  EXPECT_EQ(s->radio_rate_hz, 0x1C1B1A19U);
  EXPECT_EQ(s->bitrate, 0x201F1E1DU);
  EXPECT_EQ(s->remembered, 0x2625);
  // A bool cannot reveal its offset this way; this only shows that a nonzero byte reads as true.
  EXPECT_TRUE(s->command_in_progress);
  EXPECT_EQ(s->in_progress_request_id, 0x2A29);
  EXPECT_EQ(s->last_request_id, 0x2C2B);
  EXPECT_EQ(s->last_opcode, 45);
  EXPECT_EQ(s->last_result, 46);
  EXPECT_EQ(s->last_scope, 47);
  EXPECT_EQ(s->last_reason, 48);
  EXPECT_EQ(to_string(parse_dongle_status(std::span(p).first(47)).error()), "TooShort { need: 48, got: 47 }");
}

// The raw fields keep whatever was sent, and the present_ accessors decide whether it counts. A
// rate of 48000 without its flag is absent, and so is a flagged value with all bits set.
TEST(DongleStatusParse, PresentValuesNeedFlagAndNoAbsentMarker) {
  DongleStatus s;
  s.radio_rate_hz = 48000;
  s.bitrate = 0xFFFFFFFF;
  s.remembered = 3;
  EXPECT_EQ(s.present_radio_rate_hz(), std::nullopt);
  s.flags = (1U << 7) | (1U << 8) | (1U << 10);
  EXPECT_EQ(s.present_radio_rate_hz(), 48000U);
  EXPECT_EQ(s.present_bitrate(), std::nullopt);
  EXPECT_EQ(s.present_remembered(), 3);
  s.remembered = 0xFFFF;
  EXPECT_EQ(s.present_remembered(), std::nullopt);
}

// The length byte is passed separately from the name so that a test can make them disagree. The
// name must fit the 40 bytes from offset 9 to the end at 49, because the copy does not check.
std::vector<std::uint8_t> peer_payload(std::uint8_t flags, std::string_view name, std::uint8_t length_byte) {
  std::vector<std::uint8_t> p(49, 0);
  p[0] = flags;
  p[1] = 4;
  // The wire address consists of little-endian groups of 2, 1 and 3 bytes: 1A 00, 7D, 13 71 DA is
  // read as 00 1A, 7D, DA 71 13.
  const auto wire = hex("1A 00 7D 13 71 DA");
  std::copy(wire.begin(), wire.end(), p.begin() + 2);
  p[8] = length_byte;
  std::copy(name.begin(), name.end(), p.begin() + 9);
  return p;
}

TEST(PeerInfoParse, FlagsAddressAndName) {
  auto peer = parse_peer_info(peer_payload(0x07, "QMX70.2", 7));
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->connected);
  EXPECT_EQ(peer->active_transport, 4);
  EXPECT_EQ(peer->address, (dongle_protocol::DongleId{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}}));
  EXPECT_EQ(peer->name, "QMX70.2");

  // The same address and name bytes are present, but with no flag set they must not be reported.
  auto bare = parse_peer_info(peer_payload(0x00, "QMX70.2", 7));
  EXPECT_FALSE(bare->connected);
  EXPECT_EQ(bare->address, std::nullopt);
  EXPECT_EQ(bare->name, std::nullopt);

  // An address of six 0xFF bytes counts as absent even though flag 0x02 is set.
  auto no_address = peer_payload(0x02, "", 0);
  std::fill(no_address.begin() + 2, no_address.begin() + 8, 0xFF);
  EXPECT_EQ(parse_peer_info(no_address)->address, std::nullopt);

  EXPECT_EQ(to_string(parse_peer_info(std::vector<std::uint8_t>(48)).error()), "TooShort { need: 49, got: 48 }");
}

TEST(PeerInfoParse, NameIsCappedAndRepaired) {
  const std::string forty_one(41, 'x');
  // The length byte claims 200, but the name field ends after 40 bytes, so reading must stop
  // there.
  auto capped = parse_peer_info(peer_payload(0x04, forty_one.substr(0, 40), 200));
  EXPECT_EQ(capped->name->size(), 40U);
  // 0xFF never occurs in UTF-8 and becomes the three-byte U+FFFD, so a name of 3 bytes grows to 5.
  auto repaired = parse_peer_info(peer_payload(0x04, "Q\xFFX", 3));
  EXPECT_EQ(repaired->name, "Q\xEF\xBF\xBDX");
}

// A valid but unfinished prefix such as E2 82 collapses into one replacement, and the byte that
// broke it is kept. Where the second byte is already impossible after the lead, as in ED A0 80,
// each byte is replaced separately, giving three.
TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a" + r},              // truncated sequence: one replacement
      {"\xE2\x82z", r + "z"},
      {"\xED\xA0\x80", r + r + r},         // a surrogate is no scalar value
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(utf8_lossy(bytes), c.out);
  }
}

TEST(LocalMicMuteParse, FieldsAndRefusals) {
  auto mute = parse_local_mic_mute(hex("01 01 00 01 07 00 03 99"));
  ASSERT_TRUE(mute);
  // After schema 1, the bytes map in order to the printed fields. For host_hid 00 is Some(false),
  // for headset_hfp 07 is None, and the final 99 is ignored.
  EXPECT_EQ(to_debug_string(*mute),
            "LocalMicMute { enabled: true, host_hid: Some(false), uac: true, headset_hfp: None, local_gate: false, "
            "paths: 3 }");
  // An unexpected value in enabled is refused, unlike the 07 above, which only makes its field
  // empty.
  EXPECT_EQ(to_string(parse_local_mic_mute(hex("01 02 00 00 00 00 00 00")).error()), "BadValue(2)");
  EXPECT_EQ(to_string(parse_local_mic_mute(hex("02 00 00 00 00 00 00 00")).error()), "UnsupportedSchema(2)");
  EXPECT_EQ(to_string(parse_local_mic_mute(hex("01 00 00 00 00 00 00")).error()), "TooShort { need: 8, got: 7 }");
}

TEST(CompletionParse, Fields) {
  // These are the payload bytes of the completion event decoded earlier. The record takes the
  // first three, yet all 8 must be present.
  EXPECT_EQ(parse_completion(hex("10 06 01 00 00 00 00 00")), (CompletionRecord{0x10, 6, 1}));
  EXPECT_EQ(to_string(parse_completion(hex("10 06")).error()), "TooShort { need: 8, got: 2 }");
}

TEST(RecordTexts, Tables) {
  // Bits 0 and 11 name no codec and are dropped. A full mask gives ten entries, which fits codes 1
  // to 10.
  EXPECT_EQ(codec_list(1U | (1U << 11)), std::vector<std::uint8_t>{});
  EXPECT_EQ(codec_list(0xFFFFFFFF).size(), 10U);
  EXPECT_EQ(codec_name(7), "le_aptx_adaptive");
  EXPECT_EQ(codec_name(10), "swb");
  EXPECT_EQ(codec_name(200), "unknown");
  EXPECT_EQ(channel_name(1), "test");
  EXPECT_EQ(channel_name(0), "unknown");
  EXPECT_EQ(mode_name(1), "gaming");
  // Mode and transport policy lookups return nullopt for a code they don't know, while the codec,
  // channel, connection and active transport lookups return "unknown". Callers must handle both
  // forms.
  EXPECT_EQ(mode_name(3), std::nullopt);
  EXPECT_EQ(transport_policy_name(0), std::nullopt);
  EXPECT_EQ(transport_policy_name(3), "auto");
  EXPECT_EQ(connection_name(4), "disconnecting");
  EXPECT_EQ(connection_name(5), "unknown");
  EXPECT_EQ(active_transport_name(4), "classic_voice");
  EXPECT_EQ(active_transport_name(9), "unknown");
  EXPECT_EQ(adaptive_mode_name(0x8000), "low_latency");
  EXPECT_EQ(adaptive_mode_name(0xC000), "lossless");
}

}  // namespace
}  // namespace tamri::dongle_protocol
