// Packet decoders: bytes in, events or decode errors out, by feature.
#include "protocol/decoders.h"

#include <gtest/gtest.h>

#include "packets.h"

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<DeviceEvent>;

using test::note;
using test::resp;
// Builds the expected event for a packet that fails to decode. The event holds the whole packet as
// well as the error, so a row must repeat the exact packet it feeds in.
DeviceEvent bad(const GaiaPacket& p, DecodeError e) { return Malformed{p, e}; }

// The want field is the full event list in order, since the vectors are compared as a whole. An
// extra event, a missing one or a swapped pair fails the row.
struct Case {
  const char* name;
  GaiaPacket packet;
  Events want;
};

// Uses EXPECT rather than ASSERT, so a failing row does not hide the rows after it. The streamed
// name is what identifies the row in the output.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decode_packet(c.packet), c.want) << c.name;
}

// Covers the legacy vendor and command words outside the feature decoders. A command word is
// feature << 9 | type << 7 | id, so 0x3F84 is an error (type 3) from feature 31 for id 4, and
// 0x0B86 is one from feature 5 for id 6.
TEST(DecodePacket, LegacyTypesAndUnknowns) {
  const GaiaPacket legacy_empty{kVendorLegacy, 0x8300, {}};
  // Status 0 promises three version bytes, so four bytes are needed and two are present. A nonzero
  // status such as 5 is complete on its own and must give a rejection, not a length error.
  const GaiaPacket legacy_short{kVendorLegacy, 0x8300, {0, 3}};
  const GaiaPacket legacy_other{kVendorLegacy, 0x8301, {0}};
  // 0x0A03 is feature 5, type 0 (command), id 3. Feature 5 has a decoder, but a command coming
  // from the device must still end up as Unhandled.
  const GaiaPacket command{kVendorGaia, 0x0A03, {1}};
  // An error reply without a status byte is still a rejection, with reason Other and 0xFF in place
  // of the status. It must not turn into a decode error.
  run_table({
      {"legacy api version", {kVendorLegacy, 0x8300, {0, 3, 1, 2, 9}}, {ApiVersionEvent{{3, 1, 2}}}},
      {"legacy rejected", {kVendorLegacy, 0x8300, {5}}, {LegacyRejected{5}}},
      {"legacy empty", legacy_empty, {bad(legacy_empty, DecodeError::too_short(1, 0))}},
      {"legacy short", legacy_short, {bad(legacy_short, DecodeError::too_short(4, 2))}},
      {"legacy other", legacy_other, {Unhandled{legacy_other}}},
      {"command from device", command, {Unhandled{command}}},
      {"error reply", {kVendorGaia, 0x3F84, {5}}, {Rejected{31, 4, RejectReason::InvalidParameter, 5}}},
      {"error reply empty", {kVendorGaia, 0x0B86, {}}, {Rejected{5, 6, RejectReason::Other, 0xFF}}},
      {"unknown feature response", resp(20, 1), {Unhandled{resp(20, 1)}}},
  });
}

TEST(DecodePacket, Basic) {
  // A features page is a "more" flag followed by id and version pairs, so {1, 5} leaves an id
  // without its version. Responses 1 and 2 share that layout and differ in the first-page flag of
  // the event. Transport values are big-endian: 0, 0, 1, 8 gives 264. An empty registration reply
  // is valid and yields a default event.
  run_table({
      {"charger", note(0, 0, {1}), {Basic{ChargerState{1}}}},
      {"charger empty", note(0, 0), {bad(note(0, 0), DecodeError::too_short(1, 0))}},
      {"other notification", note(0, 3, {1}), {Unhandled{note(0, 3, {1})}}},
      {"api byte", resp(0, 0, {4}), {Basic{ApiByte{4}}}},
      {"first features page", resp(0, 1, {1, 5, 1}), {Basic{FeaturePageEvent{true, {true, {{5, 1}}}}}}},
      {"next features page", resp(0, 2, {0, 31, 3}), {Basic{FeaturePageEvent{false, {false, {{31, 3}}}}}}},
      {"dangling feature", resp(0, 1, {1, 5}),
       {bad(resp(0, 1, {1, 5}), DecodeError::malformed("supported features: dangling feature id"))}},
      {"serial number stops at zero", resp(0, 3, {'A', 'B', 0, 'C'}), {Basic{SerialNumber{"AB"}}}},
      {"variant lossy", resp(0, 4, {'q', 0xFF, 'x'}), {Basic{VariantName{"q\xEF\xBF\xBDx"}}}},
      {"app version", resp(0, 5, {'3', '.', '3', '.', '0'}), {Basic{ApplicationVersion{"3.3.0"}}}},
      {"registered", resp(0, 7, {31}), {Basic{NotificationRegistered{31}}}},
      {"registered empty", resp(0, 7), {Basic{NotificationRegistered{}}}},
      {"response 8", resp(0, 8, {1, 2, 3}), {Basic{BasicReply{8}}}},
      {"transport info", resp(0, 12, {3, 0, 0, 1, 8}), {Basic{TransportInfoEvent{{3, 264}}}}},
      {"transport info short", resp(0, 13, {7, 0}), {bad(resp(0, 13, {7, 0}), DecodeError::too_short(5, 2))}},
      {"declined response", resp(0, 9), {Ack{0, 9}}},
  });
}

TEST(DecodePacket, MusicProcessing) {
  // Bands 3 to 4, seven bytes each after the two range bytes. Band 3 reads 0x03E8 = 1000, 0x0B50,
  // 1 and the signed 0xFF6A = -150; band 4 reads 0x07D0 = 2000, 0x1000, 2 and 0x005A = 90.
  const Bytes two_bands = {3, 4, 0x03, 0xE8, 0x0B, 0x50, 1, 0xFF, 0x6A, 0x07, 0xD0, 0x10, 0x00, 2, 0x00, 0x5A};
  Bytes short_bands = two_bands;
  // The needed size follows from the range: 2 + 2 * 7 = 16. Dropping one byte leaves 15, and the
  // whole packet is refused instead of returning band 3 alone.
  short_bands.pop_back();
  // The same id can mean different things by packet type: notification 1 is the selected set,
  // while response 1 is the preset list. Counted lists need 1 + count bytes, so {3, 1} asks for 4,
  // and bytes beyond the count are ignored, as the 99 after four presets shows. A reversed range
  // is reported as malformed, before any band size could be worked out from it.
  run_table({
      {"present", note(5, 0, {1}), {Eq{EqPresent{true}}}},
      {"present response", resp(5, 0, {0}), {Eq{EqPresent{false}}}},
      {"state unknown", resp(5, 0, {2}), {bad(resp(5, 0, {2}), DecodeError::malformed("eq state: unknown value"))}},
      {"state empty", note(5, 0), {bad(note(5, 0), DecodeError::too_short(1, 0))}},
      {"selected", note(5, 1, {63}), {Eq{EqSelectedSet{63}}}},
      {"selected response", resp(5, 2, {1}), {Eq{EqSelectedSet{1}}}},
      {"changed bands", note(5, 2, {2, 3, 7}), {Eq{EqChangedBands{{3, 7}}}}},
      {"changed bands short", note(5, 2, {3, 1}), {bad(note(5, 2, {3, 1}), DecodeError::too_short(4, 2))}},
      {"presets", resp(5, 1, {4, 0, 1, 2, 63, 99}), {Eq{EqPresets{{0, 1, 2, 63}}}}},
      {"presets empty", resp(5, 1), {bad(resp(5, 1), DecodeError::too_short(1, 0))}},
      {"band count", resp(5, 4, {10}), {Eq{EqBandCount{10}}}},
      {"user bands", resp(5, 5, two_bands),
       {Eq{EqUserBands{3, 4, {make_eq_band(3, 1000, 0x0B50, 1, -150), make_eq_band(4, 2000, 0x1000, 2, 90)}}}}},
      {"user bands empty", resp(5, 5), {bad(resp(5, 5), DecodeError::too_short(1, 0))}},
      {"user bands one byte", resp(5, 5, {3}), {bad(resp(5, 5, {3}), DecodeError::too_short(2, 1))}},
      {"user bands reversed", resp(5, 5, {4, 3}),
       {bad(resp(5, 5, {4, 3}), DecodeError::malformed("user set configuration: end band before start"))}},
      {"user bands short", resp(5, 5, short_bands), {bad(resp(5, 5, short_bands), DecodeError::too_short(16, 15))}},
      {"select set reply", resp(5, 3), {Ack{5, 3}}},
      {"gains reply", resp(5, 6), {Ack{5, 6}}},
      {"other notification", note(5, 9, {1}), {Unhandled{note(5, 9, {1})}}},
  });
}

TEST(DecodePacket, MultipointAndBattery) {
  // Level 0xFF passes through the decoder as 255; giving it a meaning is left to the code that
  // applies the event. Levels are id and value pairs, so an odd payload is malformed. Trailing
  // bytes after the multipoint type are ignored, as in {0, 9}.
  run_table({
      {"multipoint on", note(7, 0, {1}), {Multipoint{true}}},
      {"multipoint off", note(7, 0, {0, 9}), {Multipoint{false}}},
      {"multipoint empty", note(7, 0), {bad(note(7, 0), DecodeError::too_short(1, 0))}},
      {"multipoint unknown", note(7, 0, {2}), {bad(note(7, 0, {2}), DecodeError::malformed("multipoint: unknown type"))}},
      {"multipoint set reply", resp(7, 0), {Ack{7, 0}}},
      {"battery supported", resp(13, 0, {0, 1, 2}), {Battery{BatterySupported{{0, 1, 2}}}}},
      {"battery levels", resp(13, 1, {0, 0xFF, 1, 80}), {Battery{BatteryLevels{{{0, 255}, {1, 80}}}}}},
      {"battery levels odd", resp(13, 1, {0, 0xFF, 1}),
       {bad(resp(13, 1, {0, 0xFF, 1}), DecodeError::malformed("battery levels payload not even-length"))}},
      {"battery notification", note(13, 0, {1}), {Unhandled{note(13, 0, {1})}}},
  });
}

TEST(DecodePacket, AudioCuration) {
  // The fourth byte is signed: 0xF4 becomes -12, while the other four keep their unsigned values.
  const Bytes config = {2, 10, 2, 0xF4, 5};
  // The required length depends on type and id, even where the event keeps less: the current mode
  // needs four bytes but stores the first, and the step is the second of its two bytes. The rows
  // at 46, 47 and 48 and at 24 and 25 pin the upper ends of the id ranges. Past them a response
  // becomes an Ack and a notification becomes Unhandled.
  run_table({
      {"state", note(8, 0, {1, 0}), {AudioCuration{AcState{1, 0}}}},
      {"state short", resp(8, 0, {1}), {bad(resp(8, 0, {1}), DecodeError::too_short(2, 1))}},
      {"modes count", resp(8, 2, {3}), {AudioCuration{AcModesCount{3}}}},
      {"current mode", note(8, 1, {2, 0, 0, 0}), {AudioCuration{AcCurrentMode{2}}}},
      {"current mode short", resp(8, 3, {2, 0, 0}), {bad(resp(8, 3, {2, 0, 0}), DecodeError::too_short(4, 3))}},
      {"transparency config", resp(8, 17, config), {AudioCuration{AcTransparencyConfig{{2, 10, 2, -12, 5}}}}},
      {"transparency step", note(8, 8, {0, 4}), {AudioCuration{AcTransparencyStep{4}}}},
      {"other kind", note(8, 22, {1, 2, 3, 4, 5}), {AudioCuration{AcOther{PacketType::Notification, 22, {1, 2, 3, 4, 5}}}}},
      {"other kind short", note(8, 22, {1, 2, 3, 4}), {bad(note(8, 22, {1, 2, 3, 4}), DecodeError::too_short(5, 4))}},
      {"one-byte kind empty", resp(8, 7), {bad(resp(8, 7), DecodeError::too_short(1, 0))}},
      {"setting reply", resp(8, 1), {Ack{8, 1}}},
      {"setting reply 46", resp(8, 46), {Ack{8, 46}}},
      {"response 47", resp(8, 47, {1, 2}), {AudioCuration{AcOther{PacketType::Response, 47, {1, 2}}}}},
      {"response 47 short", resp(8, 47, {1}), {bad(resp(8, 47, {1}), DecodeError::too_short(2, 1))}},
      {"response past 47", resp(8, 48, {1}), {Ack{8, 48}}},
      {"notification 24 short", note(8, 24, {1}), {bad(note(8, 24, {1}), DecodeError::too_short(2, 1))}},
      {"notification past 24", note(8, 25, {1}), {Unhandled{note(8, 25, {1})}}},
  });
}

TEST(DecodePacket, Statistics) {
  // category 1: codec aac, bitrate 0x00012345, then a repeated id 3 that is dropped
  const Bytes page = {1, 0x00, 0x01, 1, 0, 1, 2, 3, 0, 4, 0x00, 0x01, 0x23, 0x45, 3, 0, 1, 9};
  // Expected content of the second event. Id 1 with value 2 gives the codec and id 3 gives the
  // bitrate, 0x12345 = 74565. The later id 3 with value 9 must not overwrite it.
  StreamingState streaming;
  streaming.codec = AudioCodec::Aac;
  streaming.bitrate = 0x12345;
  // Each record in the payload is an id, a second byte, a length and the value. The page keeps the
  // raw value bytes, so the bitrate appears here undecoded.
  const StatisticsPage want_page{1, true, {{1, 0, {2}}, {3, 0, {0x00, 0x01, 0x23, 0x45}}}};
  // A value that runs past the payload becomes empty.
  const StatisticsPage cut{2, false, {{4, 0, {}}}};
  // Category 1 yields two events, the raw page first and the streaming data second, while category
  // 2 yields the page alone. Categories are two bytes after the flag, so a valid payload has an
  // odd size, and a zero category is skipped: 1, 0, 2 becomes {1, 2}.
  run_table({
      {"categories", resp(12, 0, {0, 0, 1, 0, 0, 0, 2}), {Statistics{StatisticsCategories{false, {1, 2}}}}},
      {"categories empty", resp(12, 0), {bad(resp(12, 0), DecodeError::too_short(1, 0))}},
      {"categories even", resp(12, 0, {0, 0}),
       {bad(resp(12, 0, {0, 0}), DecodeError::malformed("statistics categories: odd length"))}},
      {"streaming page", resp(12, 1, page), {Statistics{want_page}, Statistics{StreamingStatistics{streaming}}}},
      {"other category", resp(12, 1, {0, 0, 2, 4, 0, 9, 1}), {Statistics{cut}}},
      {"values empty", resp(12, 1), {bad(resp(12, 1), DecodeError::too_short(1, 0))}},
      {"values short", resp(12, 1, {0, 0}), {bad(resp(12, 1, {0, 0}), DecodeError::too_short(3, 2))}},
      {"id 2", resp(12, 2, {1}), {Statistics{StatisticsOther{2, {1}}}}},
      {"id 2 empty", resp(12, 2), {bad(resp(12, 2), DecodeError::too_short(1, 0))}},
      {"other id", resp(12, 5), {Ack{12, 5}}},
      {"notification", note(12, 1, {0}), {Unhandled{note(12, 1, {0})}}},
  });
}

TEST(DecodePacket, Tamri) {
  // Three id bytes, 1, the signed 0xD8 = -40, 0, six bytes and a name length make the 13-byte
  // minimum. The length says 9 but four bytes remain, so the name is "Cafe".
  const Bytes source = {0x12, 0x34, 0x56, 1, 0xD8, 0, 1, 2, 3, 4, 5, 6, 9, 'C', 'a', 'f', 'e'};  // name clipped
  // Status, three id bytes, one byte and six more make the 11 required bytes. The name length and
  // name may be absent, which gives an empty name.
  const Bytes state = {2, 0x00, 0x00, 0x07, 1, 6, 5, 4, 3, 2, 1, 3, 'B', 'a', 'r'};
  const Bytes caps = {0x03, 1, 1, 0x00, 0x00, 0x09, 0, 1, 1, 1, 1, 1, 1, 2, 'X', 'Y'};
  const Bytes name = {16, 7, 'Q', 'M', 'X', '7', '0', '.', '2', 4, 'A', 'n', 'n', 'a'};
  // The second length claims 9 bytes with one left. Unlike the name of a source, this one is not
  // clipped but becomes empty, and the model before it is kept.
  const Bytes name_long_prefix = {16, 5, 'Q', 'M', 'X', '4', '0', 9, 'A'};
  Bytes aura = {1, 1};
  // After two flag bytes the reply embeds the same layout as the broadcast state notification, so
  // both rows can expect the same info.
  aura.insert(aura.end(), state.begin(), state.end());
  const BroadcastInfo info{BroadcastStatus::Streaming, 7, 1, {6, 5, 4, 3, 2, 1}, "Bar"};
  // Unknown codes fall back instead of failing: scan state 7 becomes 0 and broadcast status 9
  // becomes Idle. A model that leaves no room for the name length is an error, as 2 + 5 + 1 = 8
  // bytes are needed and 7 are there. An auracast reply too short for a state still delivers its
  // flags, with no info.
  run_table({
      {"volume changed", note(31, 0, {0xEC}), {Tamri{PromptVolumeChanged{-20}}}},
      {"scan state", note(31, 1, {3}), {Tamri{ScanState{3}}}},
      {"scan state unknown", note(31, 1, {7}), {Tamri{ScanState{0}}}},
      {"source", note(31, 2, source),
       {Tamri{SourceFound{{0x123456, 1, -40, 0, {1, 2, 3, 4, 5, 6}, "Cafe"}}}}},
      {"source short", note(31, 2, Bytes(12, 0)), {bad(note(31, 2, Bytes(12, 0)), DecodeError::too_short(13, 12))}},
      {"broadcast state", note(31, 3, state), {Tamri{BroadcastStateEvent{info}}}},
      {"broadcast state without name", note(31, 3, Bytes{9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       {Tamri{BroadcastStateEvent{{BroadcastStatus::Idle, 1, 0, {}, ""}}}}},
      {"broadcast state short", note(31, 3, Bytes(10, 0)),
       {bad(note(31, 3, Bytes(10, 0)), DecodeError::too_short(11, 10))}},
      {"capabilities", resp(31, 8, caps),
       {Tamri{CapabilitiesEvent{{3, true, true, 9, 0, {1, 1, 1, 1, 1, 1}, "XY"}}}}},
      {"capabilities short", note(31, 4, Bytes(13, 0)),
       {bad(note(31, 4, Bytes(13, 0)), DecodeError::too_short(14, 13))}},
      {"name", resp(31, 13, name), {Tamri{NameRead{{16, "QMX70.2", "Anna"}}}}},
      {"name prefix does not fit", resp(31, 13, name_long_prefix), {Tamri{NameRead{{16, "QMX40", ""}}}}},
      {"name short", resp(31, 13, {16, 0}), {bad(resp(31, 13, {16, 0}), DecodeError::too_short(3, 2))}},
      {"name model does not fit", resp(31, 13, {16, 5, 'Q', 'M', 'X', '4', '0'}),
       {bad(resp(31, 13, {16, 5, 'Q', 'M', 'X', '4', '0'}), DecodeError::too_short(8, 7))}},
      {"name changed", note(31, 5, {0, 8, 0, 0}), {Tamri{NameChanged{false, {8, "", ""}}}}},
      {"name changed short", note(31, 5), {bad(note(31, 5), DecodeError::too_short(4, 0))}},
      {"prompt volume", resp(31, 0, {0xE2, 0xFA, 3, 0xEC}), {Tamri{PromptVolumeRead{{-30, -6, 3, -20}}}}},
      {"prompt volume short", resp(31, 0, {1, 2, 3}), {bad(resp(31, 0, {1, 2, 3}), DecodeError::too_short(4, 3))}},
      {"auracast state", resp(31, 7, aura), {Tamri{AuracastStateReply{true, true, info}}}},
      {"auracast state short", resp(31, 7, {1, 1}), {Tamri{AuracastStateReply{true, false, std::nullopt}}}},
      {"auracast state empty", resp(31, 7), {bad(resp(31, 7), DecodeError::too_short(1, 0))}},
      {"join reply", resp(31, 4), {Ack{31, 4}}},
      {"other notification", note(31, 9, {1}), {Unhandled{note(31, 9, {1})}}},
  });
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy(Bytes{0xC3, 0xA4}), "\u00e4");
  EXPECT_EQ(utf8_lossy(Bytes{0xE2, 0x82}), "\xEF\xBF\xBD");             // truncated: one replacement
  // 0xA0 cannot follow 0xED in valid UTF-8, so the sequence breaks after its first byte and each
  // of the three bytes is replaced on its own. The truncated 0xE2 0x82 above is a valid prefix and
  // counts as one.
  EXPECT_EQ(utf8_lossy(Bytes{0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy(Bytes{0xF0, 0x9F, 0x98, 0x80, 'a'}), "\U0001F600a");
  // Text ends at the first zero byte, so a leading zero hides everything behind it.
  EXPECT_EQ(text_payload(Bytes{0, 'a'}), "");
}

}  // namespace
}  // namespace tamri::protocol
