// Applying decoded packets to the device state: which updates and follow-ups each
// change yields.
#include "protocol/device_apply.h"

#include <gtest/gtest.h>

#include "packets.h"

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::note;
using test::resp;
// Builds a refusal of command id of feature f. The first payload byte is the status: (31, 4, {5})
// gives word 0x3F84 with status 5.
GaiaPacket error_reply(std::uint8_t f, std::uint8_t id, Bytes p) {
  return {kVendorGaia, command_word(f, PacketType::Error, id), std::move(p)};
}

// Decodes the packet and applies its events in order, as the session does.
ApplyResult feed(DeviceState& s, const GaiaPacket& p) {
  // One packet can decode to several events, as a category 1 statistics page does, so the results
  // are joined in event order. Each event is applied to the state the previous one left.
  ApplyResult all;
  for (const auto& e : decode_packet(p)) {
    auto r = apply_device_event(s, e);
    all.updates.insert(all.updates.end(), r.updates.begin(), r.updates.end());
    all.follow_ups.insert(all.follow_ups.end(), r.follow_ups.begin(), r.follow_ups.end());
  }
  return all;
}

// Keeps the order and any repeats of the updates but drops their data, so a test can check what is
// reported, and in which order, without spelling out the contents.
std::vector<UpdateType> types(const ApplyResult& r) {
  std::vector<UpdateType> out;
  for (const auto& u : r.updates) out.push_back(u.type());
  return out;
}

TEST(Apply, NothingChangesForAckMalformedAndUnhandled) {
  DeviceState s;
  // One packet for each quiet outcome: an Ack, a malformed type, a feature without a decoder and a
  // legacy rejection. They share one state, so the comparison after the loop covers all four.
  for (const auto& p : {resp(5, 3), note(7, 0, {2}), note(40, 0, {1}), GaiaPacket{kVendorLegacy, 0x8300, {1}}}) {
    EXPECT_EQ(feed(s, p), ApplyResult{});
  }
  EXPECT_EQ(s, DeviceState{});
}

TEST(Apply, BasicInformation) {
  DeviceState s;
  // The leading 1 announces more pages, which is what asks for the next one. The page itself holds
  // features 5 and 8, both at version 1.
  auto r = feed(s, resp(0, 1, {1, 5, 1, 8, 1}));
  EXPECT_EQ(types(r), std::vector{UpdateType::Info});
  EXPECT_EQ(r.follow_ups, std::vector<FollowUp>{NextFeaturesPage{}});
  // A continuation page merges by feature id: 5 moves from version 1 to 2 in place and 31 is
  // added. Its leading 0 ends the reading, so no follow-up is due.
  EXPECT_TRUE(feed(s, resp(0, 2, {0, 5, 2, 31, 3})).follow_ups.empty());
  EXPECT_EQ(s.info.features, (std::vector<FeatureVersion>{{5, 2}, {8, 1}, {31, 3}}));
  feed(s, resp(0, 1, {0, 13, 1}));  // a new first page starts the list afresh
  EXPECT_EQ(s.info.features, (std::vector<FeatureVersion>{{13, 1}}));

  // The raw text is kept as sent, while the firmware version is the numeric part without the "v"
  // and the "-rc" suffix.
  feed(s, resp(0, 5, {'v', '3', '.', '3', '.', '0', '-', 'r', 'c'}));
  EXPECT_EQ(s.info.app_version_raw, "v3.3.0-rc");
  EXPECT_EQ(s.info.firmware_version, "3.3.0");
  // Text without a version number clears the earlier 3.3.0, so the parsed version cannot lag
  // behind the raw one.
  feed(s, resp(0, 5, {'d', 'e', 'v'}));
  EXPECT_EQ(s.info.firmware_version, std::nullopt);
  feed(s, note(0, 0, {2}));
  EXPECT_EQ(s.info.charging, false);
  feed(s, GaiaPacket{kVendorLegacy, 0x8300, {0, 3, 1, 2}});
  EXPECT_EQ(s.info.api_version, (ApiVersion{3, 1, 2}));
  EXPECT_TRUE(feed(s, resp(0, 7, {5})).updates.empty());
}

TEST(Apply, BatteryPercentRule) {
  DeviceState s;
  // Battery 0 reports 0xFF, which counts as unknown and is passed over. The shown percent is then
  // 0x50 = 80 from battery 1, not 0x4B = 75 from battery 2.
  auto r = feed(s, resp(13, 1, {0x00, 0xFF, 0x01, 0x50, 0x02, 0x4B}));
  EXPECT_EQ(s.battery.levels, (std::vector<BatteryLevel>{{0, 255}, {1, 80}, {2, 75}}));
  EXPECT_EQ(s.battery.percent, 80);
  EXPECT_EQ(types(r), std::vector{UpdateType::Battery});
  feed(s, resp(13, 1, {0x00, 60}));  // battery 0 known now: it is shown
  EXPECT_EQ(s.battery.percent, 60);
  // Levels merge by battery id: a reply with battery 0 alone updates that entry and keeps the
  // other two.
  EXPECT_EQ(s.battery.levels.size(), 3u);
  // With every level unknown the percent has to become empty; the old 60 must not stay on display.
  feed(s, resp(13, 1, {0x00, 0xFF, 1, 0xFF, 2, 0xFF}));
  EXPECT_EQ(s.battery.percent, std::nullopt);
  feed(s, resp(13, 0, {0, 1}));
  EXPECT_EQ(s.battery.supported, (Bytes{0, 1}));
}

TEST(Apply, NoiseControl) {
  DeviceState s;
  // The first byte names the control and the second its state. Control 1 with state 0 sets enabled
  // to false and the active mode to Off.
  auto r = feed(s, note(8, 0, {1, 0}));
  EXPECT_EQ(s.anc.enabled, false);
  EXPECT_EQ(s.anc.active, AncMode::Off);
  EXPECT_EQ(types(r), std::vector{UpdateType::Anc});
  EXPECT_TRUE(feed(s, note(8, 0, {2, 1})).updates.empty());  // another control
  EXPECT_TRUE(feed(s, note(8, 0, {1, 7})).updates.empty());  // unknown state
  feed(s, note(8, 0, {1, 1}));
  // Mode 2 maps to Transparency. The mode notification is four bytes long although its first byte
  // alone is used.
  feed(s, note(8, 1, {2, 0, 0, 0}));
  EXPECT_EQ(s.anc.active, AncMode::Transparency);
  feed(s, resp(8, 2, {3}));
  feed(s, resp(8, 17, {2, 10, 2, 0xF4, 5}));
  feed(s, note(8, 8, {0, 4}));
  EXPECT_EQ(s.anc.modes_count, 3);
  EXPECT_EQ(s.anc.leakthrough_config, (LeakthroughConfig{2, 10, 2, -12, 5}));
  EXPECT_EQ(s.anc.leakthrough_step, 4);
}

TEST(Apply, EqSelectionReadsUserBands) {
  DeviceState s;
  // The preset list includes 63, the user set, and the next packet sets the band count to 10. Both
  // are needed for the read range expected below.
  feed(s, resp(5, 1, {4, 0, 1, 2, 63}));
  feed(s, resp(5, 4, {10}));
  feed(s, note(5, 1, {1}));
  // Repeating the selected set with nothing pending: no update, no follow-up.
  EXPECT_EQ(feed(s, note(5, 1, {1})), ApplyResult{});

  // Moving to the user set asks for its bands, from 0 to count - 1, here 0 to 9. Selecting set 1
  // above is what makes this a change.
  auto r = feed(s, note(5, 1, {63}));
  EXPECT_EQ(types(r), std::vector{UpdateType::Eq});
  EXPECT_EQ(r.follow_ups, std::vector<FollowUp>{(ReadUserBands{0, 9})});

  Bytes bands = {0, 2};
  // Seven bytes for each of bands 0 to 2. The last byte is the low part of the gain, so the bands
  // get gains 0, 1 and 2.
  for (std::uint8_t i = 0; i < 3; ++i) bands.insert(bands.end(), {0, 100, 0x10, 0, 1, 0, i});
  feed(s, resp(5, 5, bands));
  // Band 4 arrives before band 3 and with gain 0xFF6A = -150. The next reply repeats band 4 with
  // gain 60, which tests sorting and replacement together.
  feed(s, resp(5, 5, {4, 4, 0x13, 0x88, 0x10, 0, 2, 0xFF, 0x6A}));
  auto later = feed(s, resp(5, 5, {3, 4, 0, 50, 0x10, 0, 1, 0, 9, 0x03, 0xE8, 0x10, 0, 2, 0, 60}));
  EXPECT_EQ(types(later), std::vector{UpdateType::Eq});
  std::vector<std::uint8_t> order;
  for (const auto& b : s.eq.bands) order.push_back(b.index);
  // Partial replies build one list sorted by index, with no second entry for band 4.
  EXPECT_EQ(order, (Bytes{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.eq.bands[4].gain_raw, 60);
  // The raw gain is in sixtieths of a decibel, so 60 is 1.0 dB.
  EXPECT_FLOAT_EQ(s.eq.bands[4].gain_db, 1.0f);

  // The changed bands 7, 2 and 5 come unsorted and become one read from the lowest to the highest,
  // 2 to 7. An empty list gives no read.
  EXPECT_EQ(feed(s, note(5, 2, {3, 7, 2, 5})).follow_ups, std::vector<FollowUp>{(ReadUserBands{2, 7})});
  EXPECT_TRUE(feed(s, note(5, 2, {0})).follow_ups.empty());
}

TEST(Apply, EqBandCountAndPresence) {
  DeviceState s;
  feed(s, resp(5, 1, {1, 1}));  // no user set: band changes need no read
  EXPECT_TRUE(feed(s, resp(5, 4, {8})).follow_ups.empty());
  feed(s, resp(5, 1, {2, 1, 63}));
  // The read depends on the user set being in the preset list; no set has been selected in this
  // test. Repeating the same count right after changes nothing and must not read again.
  EXPECT_EQ(feed(s, resp(5, 4, {10})).follow_ups, std::vector<FollowUp>{(ReadUserBands{0, 9})});
  EXPECT_EQ(feed(s, resp(5, 4, {10})), ApplyResult{});

  // Set directly, as if a selection were waiting for the equalizer to become present.
  s.eq.pending_set = 2;
  auto r = feed(s, note(5, 0, {1}));
  // The order matters here: the pending set is selected first and the user bands are read after
  // it. A repeated "present" must not queue either again.
  EXPECT_EQ(r.follow_ups, (std::vector<FollowUp>{SelectPendingSet{2}, ReadUserBands{0, 9}}));
  EXPECT_TRUE(feed(s, note(5, 0, {1})).follow_ups.empty());
  // The device reporting set 2 as selected settles the wait, so the pending value is empty
  // afterwards.
  feed(s, note(5, 1, {2}));
  EXPECT_EQ(s.eq.pending_set, std::nullopt);
  EXPECT_EQ(s.eq.selected, 2);
}

TEST(Apply, StatisticsToStreaming) {
  DeviceState s;
  // Category 1 with a single record: id 3, four bytes, 0x000668A0 = 420000. Fields without a
  // record stay unset, and the leading 0 means there is no next page.
  auto r = feed(s, resp(12, 1, {0, 0, 1, 3, 0, 4, 0x00, 0x06, 0x68, 0xA0}));
  ASSERT_TRUE(s.streaming);
  EXPECT_EQ(*s.streaming, (StreamingState{AudioCodec::Unknown, std::nullopt, 420000, std::nullopt, std::nullopt}));
  EXPECT_EQ(types(r), std::vector{UpdateType::Streaming});
  EXPECT_TRUE(r.follow_ups.empty());
  auto more = feed(s, resp(12, 1, {1, 0, 1, 1, 0, 1, 7, 2, 0, 1, 1}));
  // The follow-up names the category and the highest id received, 2, so that the read continues
  // from there.
  EXPECT_EQ(more.follow_ups, std::vector<FollowUp>{(ReadStatistics{1, 2})});
  EXPECT_EQ(s.streaming->codec, AudioCodec::Lc3);
  EXPECT_EQ(s.streaming->bitrate, std::nullopt);  // a new read starts afresh
  // Its next page adds the link quality and keeps the codec of the first page.
  EXPECT_TRUE(feed(s, resp(12, 1, {0, 0, 1, 5, 0, 2, 0x00, 0x50})).follow_ups.empty());
  EXPECT_EQ(s.streaming->codec, AudioCodec::Lc3);
  // Id 5 carries a two-byte big-endian value, 0x0050 = 80.
  EXPECT_EQ(s.streaming->link_quality, 80);
  // The read is over: the next one replaces the record whole.
  feed(s, resp(12, 1, {0, 0, 1, 5, 0, 2, 0x00, 0x40}));
  EXPECT_EQ(*s.streaming, (StreamingState{AudioCodec::Unknown, std::nullopt, std::nullopt, std::nullopt, 64}));
  // More pages of another category follow from its highest kept id, never from id 0.
  EXPECT_EQ(feed(s, resp(12, 1, {1, 0, 2, 4, 0, 0, 3, 0, 0})).follow_ups, std::vector<FollowUp>{(ReadStatistics{2, 4})});
  // The flag announces more, but id 0 is the highest one kept, so no further read is made.
  EXPECT_TRUE(feed(s, resp(12, 1, {1, 0, 2, 0, 0, 1, 9})).follow_ups.empty());
}

TEST(Apply, PromptVolume) {
  DeviceState s;
  // The range is not known yet, so the new value cannot be limited to it. The change is not
  // reported and a full read is requested instead.
  auto r = feed(s, note(31, 0, {0xEC}));
  EXPECT_TRUE(r.updates.empty());
  EXPECT_EQ(r.follow_ups, std::vector<FollowUp>{ReadPromptVolume{}});
  feed(s, resp(31, 0, {0xE2, 0xFA, 3, 0xF0}));  // [-30, -6], current -16
  feed(s, note(31, 0, {0xEC}));
  EXPECT_EQ(s.prompt_volume->current_db, -20);
  // 0xD8 is -40, below the minimum, and is raised to -30. The next value, 5, is above the maximum
  // and is lowered to -6.
  feed(s, note(31, 0, {0xD8}));
  EXPECT_EQ(s.prompt_volume->current_db, -30);
  feed(s, note(31, 0, {0x05}));
  EXPECT_EQ(s.prompt_volume->current_db, -6);
  // A refused volume set gives the page the current value back.
  auto rejected = feed(s, error_reply(31, 1, {6}));
  EXPECT_EQ(types(rejected), (std::vector{UpdateType::CommandRejected, UpdateType::PromptVolume}));
  // The alternative is chosen by position, so this line depends on the order of the alternatives
  // in Data.
  EXPECT_EQ(rejected.updates[1], (DeviceUpdate{DeviceUpdate::Data{std::in_place_index<6>, s.prompt_volume}}));
}

TEST(Apply, AuracastRejections) {
  DeviceState s;
  // Both flags start as true so that the test can see which refusals clear them and which leave
  // them alone.
  s.auracast.supported = true;
  s.auracast.scanning = true;
  // Status 5, an invalid parameter, concerns this one request: it sets the error text but leaves
  // support and scanning as they were. The error text joins the command id and the reason.
  auto r = feed(s, error_reply(31, 4, {5}));
  ASSERT_EQ(types(r), (std::vector{UpdateType::Auracast, UpdateType::CommandRejected}));
  EXPECT_EQ(s.auracast.error, "command_4_invalid_parameter");
  EXPECT_EQ(s.auracast.scanning, true);
  // Compares the serialized text itself, so key order and spelling are part of the check.
  EXPECT_EQ(device_update_json(r.updates[1]).dump(),
            R"({"type":"commandRejected","data":{"feature":31,"id":4,"status":"invalid_parameter"}})");

  // Status 1 says the command is not supported, which for command 4 ends the scan and withdraws
  // support as well.
  feed(s, error_reply(31, 4, {1}));
  EXPECT_EQ(s.auracast.error, "command_4_command_not_supported");
  EXPECT_EQ(s.auracast.scanning, false);
  EXPECT_EQ(s.auracast.supported, false);

  feed(s, error_reply(31, 9, {9}));
  EXPECT_EQ(s.auracast.info, AuracastCapabilities{});
  EXPECT_EQ(s.auracast.error, "command_9_other");
  feed(s, error_reply(31, 20, {2}));
  EXPECT_EQ(s.auracast.error, "command_20_not_authenticated");

  // Another feature's refusal only reports itself.
  EXPECT_EQ(types(feed(s, error_reply(5, 6, {5}))), std::vector{UpdateType::CommandRejected});
}

// What a refusal of each maker-feature command does besides reporting itself; the
// rows sit on the edges of the command-id ranges.
TEST(Apply, MakerFeatureRefusalsByCommandId) {
  struct Case {
    std::uint8_t id;
    std::uint8_t status;
    std::optional<std::string> error;  // auracast error afterwards
    bool support_cleared;              // supported and scanning become false
    bool capabilities_zeroed;
    std::vector<UpdateType> updates;
  };
  using U = UpdateType;
  // The rows show the groups: 0 and 1 resend the prompt volume, 8 and 10 zero the capabilities, 13
  // and 14 end a name change. From 2 to 7 the status matters too: statuses 0 and 1 clear support,
  // 6 on command 3 does not, yet command 7 clears it even with status 7. The order of updates
  // differs as well: Auracast comes before CommandRejected, the other sections after it. 127 is
  // the largest id that fits the seven id bits.
  const std::vector<Case> cases = {
      {0, 5, std::nullopt, false, false, {U::CommandRejected, U::PromptVolume}},
      {1, 1, std::nullopt, false, false, {U::CommandRejected, U::PromptVolume}},
      {2, 0, "command_2_feature_not_supported", true, false, {U::Auracast, U::CommandRejected}},
      {3, 6, "command_3_incorrect_state", false, false, {U::Auracast, U::CommandRejected}},
      {6, 1, "command_6_command_not_supported", true, false, {U::Auracast, U::CommandRejected}},
      {7, 7, "command_7_in_progress", true, false, {U::Auracast, U::CommandRejected}},
      {8, 0, "command_8_feature_not_supported", false, true, {U::Auracast, U::CommandRejected}},
      {10, 3, "command_10_insufficient_resources", false, true, {U::Auracast, U::CommandRejected}},
      {11, 4, "command_11_authenticating", false, false, {U::Auracast, U::CommandRejected}},
      {12, 9, "command_12_other", false, false, {U::Auracast, U::CommandRejected}},
      {13, 5, std::nullopt, false, false, {U::CommandRejected, U::NameChangeResult}},
      {14, 0, std::nullopt, false, false, {U::CommandRejected, U::NameChangeResult}},
      {15, 0, "command_15_feature_not_supported", false, false, {U::Auracast, U::CommandRejected}},
      {127, 2, "command_127_not_authenticated", false, false, {U::Auracast, U::CommandRejected}},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, filled with values a refusal could change, so that both a
    // missing change and an unwanted one show up.
    DeviceState s;
    s.auracast.supported = true;
    s.auracast.scanning = true;
    s.prompt_volume = PromptVolume{-30, -6, 3, -20};
    s.name_change_pending = true;
    const auto r = feed(s, error_reply(31, c.id, {c.status}));
    // A std::uint8_t would be streamed as a character; as an int the id is readable in the failure
    // message.
    const int id = c.id;
    EXPECT_EQ(types(r), c.updates) << id;
    EXPECT_EQ(s.auracast.error, c.error) << id;
    EXPECT_EQ(s.auracast.supported, !c.support_cleared) << id;
    EXPECT_EQ(s.auracast.scanning, !c.support_cleared) << id;
    EXPECT_EQ(s.auracast.info, c.capabilities_zeroed ? std::optional(AuracastCapabilities{}) : std::nullopt) << id;
    EXPECT_EQ(s.name_change_pending, c.id != 13 && c.id != 14) << id;
    EXPECT_TRUE(r.follow_ups.empty()) << id;
  }
  // Without a known prompt volume a refused volume set reports only itself.
  DeviceState s;
  EXPECT_EQ(types(feed(s, error_reply(31, 1, {5}))), std::vector{UpdateType::CommandRejected});
}

TEST(Apply, AuracastScanSourcesAndStatus) {
  DeviceState s;
  feed(s, note(31, 1, {1}));
  EXPECT_TRUE(s.auracast.scanning);
  // Builds a source with a one-letter name. The parameter id is the low byte of the three-byte
  // broadcast id, and rssi is a signed byte passed in raw form.
  auto src = [](std::uint8_t id, std::uint8_t rssi, char name) {
    return note(31, 2, Bytes{0, 0, id, 1, rssi, 0, 1, 2, 3, 4, 5, 6, 1, static_cast<std::uint8_t>(name)});
  };
  feed(s, src(1, 0xC0, 'a'));  // -64
  feed(s, src(2, 0xD0, 'b'));  // -48
  feed(s, src(3, 0xC0, 'c'));  // -64, after a among equals
  feed(s, src(1, 0xE0, 'A'));  // same key: replaced, now strongest
  std::string names;
  for (const auto& x : s.auracast.sources) names += x.name;
  // Strongest first: A at 0xE0 = -32, b at -48, c at -64. The lower-case a is gone, as its entry
  // was replaced and not added to.
  EXPECT_EQ(names, "Abc");

  feed(s, note(31, 1, {3}));
  EXPECT_FALSE(s.auracast.scanning);
  EXPECT_EQ(s.auracast.error, "scan_failed");

  // Eleven bytes, so no name. Receiving a broadcast state also marks the feature as supported.
  feed(s, note(31, 3, Bytes{2, 0, 0, 7, 1, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(s.auracast.supported, true);
  EXPECT_EQ(s.auracast.status->state, BroadcastStatus::Streaming);

  feed(s, resp(31, 7, {1, 1}));  // short: no status, scanning off, status kept
  EXPECT_FALSE(s.auracast.scanning);
  EXPECT_EQ(s.auracast.status->broadcast_id, 7u);
  // Flags 0 and 1 claim scanning without support, followed by a full state with broadcast id 8.
  Bytes full = {0, 1, 1, 0, 0, 8, 0, 1, 1, 1, 1, 1, 1};
  feed(s, resp(31, 7, full));
  EXPECT_EQ(s.auracast.supported, false);
  EXPECT_FALSE(s.auracast.scanning);  // scanning needs support
  EXPECT_EQ(s.auracast.status->broadcast_id, 8u);
}

TEST(Apply, NameChangeResults) {
  DeviceState s;
  const Bytes name = {16, 5, 'Q', 'M', 'X', '4', '0', 4, 'A', 'n', 'n', 'a'};
  auto r = feed(s, resp(31, 13, name));
  EXPECT_EQ(types(r), std::vector{UpdateType::Name});  // nothing pending: no result
  s.name_change_pending = true;
  Bytes changed = {1};
  // The notification is a success byte followed by the same layout as the name reply, so the
  // payload can be reused.
  changed.insert(changed.end(), name.begin(), name.end());
  auto done = feed(s, note(31, 5, changed));
  EXPECT_EQ(types(done), std::vector{UpdateType::NameChangeResult});  // same name: no section change
  EXPECT_EQ(done.updates[0], (DeviceUpdate{DeviceUpdate::Data{NameChangeResult{true}}}));
  EXPECT_FALSE(s.name_change_pending);
  s.name_change_pending = true;
  // A refusal of command 14 also ends the pending change, reported as a failed result after the
  // rejection itself.
  auto refused = feed(s, error_reply(31, 14, {5}));
  EXPECT_EQ(types(refused), (std::vector{UpdateType::CommandRejected, UpdateType::NameChangeResult}));
  EXPECT_EQ(refused.updates[1], (DeviceUpdate{DeviceUpdate::Data{NameChangeResult{false}}}));
}

TEST(Apply, LocalAuracastEdits) {
  DeviceState s;
  s.auracast.error = "scan_failed";
  s.auracast.sources = {AuracastSource{}};
  const AuracastSource src{0x123456, 1, -40, 2, {1, 2, 3, 4, 5, 6}, "Cafe"};
  // Joining sets the status locally, before any packet from the device: Syncing, with the id, the
  // 2, the six bytes and the name of the source. The 1 and the -40 have no place in it. The old
  // scan error is cleared in the same single update.
  auto joined = edit_auracast_joining(s, src);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].type(), UpdateType::Auracast);
  EXPECT_EQ(s.auracast.status, (BroadcastInfo{BroadcastStatus::Syncing, 0x123456, 2, {1, 2, 3, 4, 5, 6}, "Cafe"}));
  EXPECT_EQ(s.auracast.error, std::nullopt);
  // Starting a scan drops the sources of the previous one, here the default entry put in above.
  EXPECT_EQ(edit_auracast_scan_started(s).size(), 1u);
  EXPECT_TRUE(s.auracast.sources.empty());
  EXPECT_TRUE(edit_auracast_error_cleared(s).empty());  // nothing left to clear
}

// Checks the exact command packets. Type 0 leaves the word as feature << 9 | id: feature 5 with id
// 3 is 0x0A03, and feature 12 with id 1 is 0x1801. The statistics category takes two big-endian
// bytes before the last id, so {1, 2} is sent as 0, 1, 2.
TEST(FollowUps, Packets) {
  EXPECT_EQ(follow_up_reads(SelectPendingSet{63}), (GaiaPacket{kVendorGaia, 0x0A03, {63}}));
  EXPECT_EQ(follow_up_reads(ReadUserBands{0, 9}), (GaiaPacket{kVendorGaia, 0x0A05, {0, 9}}));
  EXPECT_EQ(follow_up_reads(NextFeaturesPage{}), (GaiaPacket{kVendorGaia, 0x0002, {}}));
  EXPECT_EQ(follow_up_reads(ReadStatistics{1, 2}), (GaiaPacket{kVendorGaia, 0x1801, {0, 1, 2}}));
  EXPECT_EQ(follow_up_reads(ReadPromptVolume{}), (GaiaPacket{kVendorGaia, 0x3E00, {}}));
}

}  // namespace
}  // namespace tamri::protocol
