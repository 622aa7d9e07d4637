// Byte-exact requests and the builders' refusals.
#include "protocol/encoders.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/frame.h"

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RequestCase {
  const char* name;
  GaiaPacket packet;
  // Expected command word, with the feature in the top seven bits and the request id in the low
  // ones: 0x0A06 is feature 5, id 6.
  std::uint16_t word;
  Bytes payload;
};

// Compares each builder's vendor, command word and payload with bytes written out by hand, so the
// expected side shares no code with the encoders.
TEST(Encoders, RequestTable) {
  // A join request sends the id as three bytes, high byte first (12 34 56), then the advertising
  // set, address type and address. The rssi and the name are not sent.
  const AuracastSource src{0x123456, 1, -40, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "Cafe"};
  // The braces zero the whole array, so the encoded code is 'a' followed by fifteen zeros.
  BroadcastCode code{};
  code[0] = 'a';
  const Bytes ids = {0, 1, 2};
  const float gains[] = {0.0f, -2.5f};
  // Gains travel as signed 16-bit values in 1/60 dB, high byte first: 1.5 gives 90 (00 5A), -5
  // gives -300 (FE D4), and 0.008 gives 0.48, which becomes 0. The payload opens with the first
  // and last band, so three gains from band 2 start with 2, 4.
  const float more_gains[] = {1.5f, -5.0f, 0.008f};
  // Wide parameters take four bytes, high byte first: 65545 is 0x00010009, sent as 0, 1, 0, 9.
  // Negative volumes are two's complement, so -20 is 0xEC. Name prefixes are trimmed before the
  // limit applies, which is why three blanks pass with a limit of 0.
  const RequestCase cases[] = {
      {"register notification", encode_register_notification(31), 0x0007, {31}},
      {"transport info", encode_transport_info_request(3), 0x000C, {3}},
      {"set transport param", encode_set_transport_param(7, 4), 0x000D, {7, 0, 0, 0, 4}},
      {"set transport param wide", encode_set_transport_param(1, 65545), 0x000D, {1, 0, 1, 0, 9}},
      {"select eq set", encode_select_eq_set(63), 0x0A03, {63}},
      {"read user bands", encode_read_user_bands(3, 4), 0x0A05, {3, 4}},
      {"user gains", encode_user_eq_gains(0, gains).value(), 0x0A06, {0, 1, 0x00, 0x00, 0xFF, 0x6A}},
      {"user gains units", encode_user_eq_gains(2, more_gains).value(), 0x0A06,
       {2, 4, 0x00, 0x5A, 0xFE, 0xD4, 0x00, 0x00}},
      {"multipoint", encode_multipoint_set(1), 0x0E00, {1}},
      {"ac state read", encode_ac_state_read(1), 0x1000, {1}},
      {"ac state set", encode_ac_state_set(1, 0), 0x1001, {1, 0}},
      {"ac mode", encode_ac_mode_set(2), 0x1004, {2}},
      {"leakthrough step", encode_leakthrough_step(5), 0x1013, {5}},
      {"statistics read", encode_statistics_read(0x0102, 7), 0x1801, {0x01, 0x02, 7}},
      {"battery levels", encode_battery_levels(ids), 0x1A01, {0, 1, 2}},
      {"battery levels none", encode_battery_levels({}), 0x1A01, {}},
      {"prompt volume", encode_prompt_volume(-20, 1), 0x3E01, {0xEC, 1}},
      {"broadcast scan", encode_broadcast_scan(20), 0x3E02, {20}},
      {"broadcast join", encode_broadcast_join(src, std::nullopt).value(), 0x3E04,
       {0x12, 0x34, 0x56, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {"broadcast join with code", encode_broadcast_join(src, code).value(), 0x3E04,
       {0x12, 0x34, 0x56, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0}},
      {"broadcast code", encode_broadcast_code(code), 0x3E05, {'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"name prefix", encode_name_prefix("  Anna \t", 8).value(), 0x3E0E, {'A', 'n', 'n', 'a'}},
      {"name prefix blank", encode_name_prefix("   ", 0).value(), 0x3E0E, {}},
      {"name prefix unicode spaces", encode_name_prefix("\u3000\u00e4\u00a0", 2).value(), 0x3E0E, {0xC3, 0xA4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.packet.vendor, kVendorGaia) << c.name;
    EXPECT_EQ(c.packet.command, c.word) << c.name;
    EXPECT_EQ(c.packet.payload, c.payload) << c.name;
  }
}

// Band numbers must fit in a byte. Six gains from band 250 end at 255 and pass; seven would end at
// 256 and are refused. An empty list is refused too, as it has no last band to send.
TEST(Encoders, UserGainsLimits) {
  const std::vector<float> six(6, 0.0f), seven(7, 0.0f);
  EXPECT_EQ(encode_user_eq_gains(250, six)->payload[1], 255);
  const auto range = encode_user_eq_gains(250, seven).error();
  EXPECT_EQ(to_string(range), "EQ band range 250..=256 is invalid");
  EXPECT_EQ(to_string(encode_user_eq_gains(0, {}).error()), "no EQ gains given");

  // NaN needs its own case because every ordered comparison with it is false, so a plain check
  // against the limits could let it through.
  const float nan[] = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, nan).error()), "EQ gain NaN dB is out of range");
  const float inf[] = {-std::numeric_limits<float>::infinity()};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, inf).error()), "EQ gain -inf dB is out of range");
  const float big[] = {600.0f};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, big).error()), "EQ gain 600 dB is out of range");
  // 546.125 dB is 32767.5 units, just above the 32767 a signed 16-bit value can hold.
  const float just_over[] = {546.125f};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, just_over).error()), "EQ gain 546.125 dB is out of range");
  const float too_low[] = {-546.15f};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, too_low).error()), "EQ gain -546.15 dB is out of range");
  // -546.13 dB is about -32767.8 units and must round to -32768 (80 00). Cutting off the fraction
  // would give 80 01.
  const float lowest[] = {-546.13f};
  EXPECT_EQ(encode_user_eq_gains(0, lowest)->payload, (Bytes{0, 0, 0x80, 0x00}));
  const float huge[] = {1e20f};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, huge).error()),
            "EQ gain 100000000000000000000 dB is out of range");
  // A later bad gain discards the bytes built so far.
  const float mixed[] = {1.0f, 546.2f};
  EXPECT_EQ(to_string(encode_user_eq_gains(0, mixed).error()), "EQ gain 546.2 dB is out of range");
}

// Ids are limited to 24 bits because the join request has three bytes for them, so 0xFFFFFF is the
// last one accepted. Codes are padded with zeros to 16 bytes, and a longer one is refused, not
// cut.
TEST(Encoders, BroadcastChecks) {
  AuracastSource src;
  src.broadcast_id = 0x1000000;
  EXPECT_EQ(to_string(encode_broadcast_join(src, std::nullopt).error()),
            "broadcast id 0x1000000 does not fit in 24 bits");
  src.broadcast_id = 0xFFFFFF;
  EXPECT_TRUE(encode_broadcast_join(src, std::nullopt));

  EXPECT_EQ(to_string(pad_broadcast_code("").error()), "broadcast code is empty");
  const auto sixteen = pad_broadcast_code("0123456789abcdef").value();
  EXPECT_EQ(sixteen.back(), 'f');
  EXPECT_EQ(to_string(pad_broadcast_code("0123456789abcdefg").error()), "broadcast code is 17 UTF-8 bytes, max 16");
  const auto umlauts = pad_broadcast_code("\u00e4\u00e4\u00e4\u00e4\u00e4").value();  // 10 bytes
  // Each ä is C3 A4, so byte 9 ends the fifth letter and byte 10 is the first of the padding.
  EXPECT_EQ(umlauts[9], 0xA4);
  EXPECT_EQ(umlauts[10], 0);
  EXPECT_EQ(pad_broadcast_code(" x ").value()[0], ' ');  // no trimming
}

// The limit counts UTF-8 bytes, not letters: three ä are 6 bytes and fail a limit of 5. The prefix
// is refused, never shortened.
TEST(Encoders, NamePrefixLimit) {
  EXPECT_TRUE(encode_name_prefix("Anna   ", 4));  // trailing spaces do not count
  EXPECT_EQ(to_string(encode_name_prefix("Annika", 4).error()), "name prefix is 6 UTF-8 bytes, max 4");
  EXPECT_EQ(to_string(encode_name_prefix("\u00e4\u00e4\u00e4", 5).error()), "name prefix is 6 UTF-8 bytes, max 5");
}

// The reply is an id byte and a four-byte value, high byte first: 0, 0, 1, 8 is 264. Extra bytes
// are ignored. An empty reply reports a need of 1 byte, one with an incomplete value a need of 5.
TEST(Encoders, TransportInfoReply) {
  EXPECT_EQ(parse_transport_info(Bytes{3, 0, 0, 1, 8}).value(), (TransportInfo{3, 264}));
  EXPECT_EQ(parse_transport_info(Bytes{3, 0, 0, 1, 8, 9}).value(), (TransportInfo{3, 264}));
  EXPECT_EQ(parse_transport_info(Bytes{}).error(), DecodeError::too_short(1, 0));
  EXPECT_EQ(parse_transport_info(Bytes{3, 0, 0, 1}).error(), DecodeError::too_short(5, 4));
}

}  // namespace
}  // namespace tamri::protocol

#include "protocol/float_text.h"

namespace tamri::protocol {
namespace {

// The text never uses an exponent, however large or small the value, and keeps the sign of
// negative zero.
TEST(FloatText, ShortestPlainDecimal) {
  const std::pair<float, const char*> cases[] = {
      {600.0f, "600"}, {546.2f, "546.2"}, {-0.5f, "-0.5"}, {0.0f, "0"},      {-0.0f, "-0"},
      {1e-7f, "0.0000001"}, {0.1f, "0.1"}, {123.456f, "123.456"}, {1e20f, "100000000000000000000"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(f32_text(v), text);
  // The result must equal the double 0.1; simply widening 0.1f would give about 0.100000001.
  EXPECT_EQ(f32_json_number(0.1f), 0.1);
}

}  // namespace
}  // namespace tamri::protocol
