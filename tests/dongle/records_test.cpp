// The dongle live record built from a control session's state, and the event payloads.
#include <gtest/gtest.h>

#include "dongle/records.h"

namespace tamri::dongle {
namespace {

namespace dp = dongle_protocol;

// The bytes are in the order of the printed address, so kDongle below reads "AA:01:02:03:04:05" in
// the records.
dongle_protocol::DongleId id_of(std::array<std::uint8_t, 6> bytes) { return dongle_protocol::DongleId{bytes}; }
const dongle_protocol::DongleId kDongle = id_of({0xAA, 0x01, 0x02, 0x03, 0x04, 0x05});

// The baseline that the tests change one field at a time. With these masks each of the five can*
// flags comes out true, and the three codec bits give sbc, lc3 and swb.
dp::DongleInfo consumer() {
  dp::DongleInfo info;
  info.firmware = dp::FirmwareVersion{1, 4, 0};
  info.variant = 1;
  info.channel = 2;
  info.build = 77;
  info.commands = (1U << 16) | (1U << 17) | (1U << 10) | (1U << 20);
  info.codec_mask = (1U << 1) | (1U << 6) | (1U << 10);
  info.capabilities = (1U << 0) | (1U << 2) | (1U << 10) | (1U << 11) | (1U << 12) | (1U << 1);
  return info;
}

dp::LocalMicMute mute_on() {
  dp::LocalMicMute mute;
  mute.enabled = true;
  return mute;
}

// Status, peer and mute stay unset, so a test adds just the parts it is about.
ControlState state_with(dp::DongleInfo info) {
  ControlState state;
  state.info = info;
  return state;
}

// The first three address bytes are the prefix that marks a maker headset; the last three are
// free. Transport 1 reads as "classic", the one peer transport here that gives a headset route
// without a status or a target.
dp::PeerInfo maker_peer(std::uint8_t transport = 1) {
  dp::PeerInfo peer;
  peer.connected = true;
  peer.active_transport = transport;
  peer.address = id_of({0x0A, 0xB1, 0xC2, 0x01, 0x02, 0x03});
  peer.name = "Tamri QMX40";
  return peer;
}

// Any nonzero present or ticket counts as true. The caps travel beside the page, not in it, and
// can make a target unavailable even when the page says it is available.
TargetRecord target(std::uint8_t present, std::uint8_t ticket, std::uint8_t route, std::uint8_t reason,
                    std::uint16_t caps, bool upgrade = false) {
  dp::TargetPage page;
  page.present = present != 0;
  page.available = ticket != 0;
  page.route = route;
  page.reason = reason;
  page.upgrade = upgrade;
  page.address = id_of({0x0A, 0xB1, 0xC2, 0x09, 0x08, 0x07});
  return TargetRecord{page, caps};
}

TEST(DongleLive, FullRecordKeepsKeyOrderAndNulls) {
  auto state = state_with(consumer());
  state.peer = maker_peer();
  state.local_mic_mute = mute_on();
  const auto live = build_dongle_live(kDongle, state, true, std::nullopt);
  // Comparing the whole text checks key order as well as values. No status is set, so the fields
  // taken from it are written as null instead of being left out, except call, which is false. The
  // route comes from the classic peer, as there is no target.
  EXPECT_EQ(to_json(live).dump(),
            R"({"deviceId":"AA:01:02:03:04:05","firmware":"1.4","buildId":77,"channel":"production","consumer":true,)"
            R"("codecs":["sbc","lc3","swb"],"canSetMode":true,"canSetModeDuringCall":true,"canPair":true,)"
            R"("canForceCodec":true,"canEditBroadcast":true,"mode":null,"transportPolicy":null,"requestedMode":null,)"
            R"("requestedTransportPolicy":null,"connection":null,"activeTransport":null,"codec":null,"adaptiveMode":null,)"
            R"("radioRateHz":null,"bitrate":null,"streaming":null,"call":false,"pairing":null,"transitioning":null,)"
            R"("broadcastStreaming":null,"usbSpeaker":null,"usbMicrophone":null,"remembered":null,)"
            R"("peer":{"connected":true,"name":"Tamri QMX40","address":"0A:B1:C2:01:02:03","activeTransport":"classic","tamri":true},)"
            R"("tunnel":true,"headsetRoute":"dongle:AA:01:02:03:04:05","controlTarget":null,"localMicMute":true})");
}

TEST(DongleLive, FirmwareTexts) {
  struct Case {
    std::uint8_t channel, major, minor, patch;
    const char* text;
  };
  // On channel 2 a zero patch is dropped, so 1, 4, 0 gives "1.4" while patch 7 gives "1.4.7".
  // Channel 1 joins a nonzero patch with a hyphen, "1.4-7", but writes zero as "1.4.0", and
  // channel 0 also keeps the zero.
  for (const auto& c : std::vector<Case>{{2, 1, 4, 0, "1.4"},
                                         {2, 1, 4, 7, "1.4.7"},
                                         {1, 1, 4, 7, "1.4-7"},
                                         {1, 1, 4, 0, "1.4.0"},
                                         {0, 1, 4, 0, "1.4.0"}}) {
    auto info = consumer();
    info.channel = c.channel;
    info.firmware = dp::FirmwareVersion{c.major, c.minor, c.patch};
    EXPECT_EQ(build_dongle_live(kDongle, state_with(info), false, std::nullopt).firmware, c.text) << c.text;
  }
  auto info = consumer();
  // A missing version empties the firmware text alone; channel and build are still reported.
  info.firmware.reset();
  const auto live = build_dongle_live(kDongle, state_with(info), false, std::nullopt);
  EXPECT_FALSE(live.firmware);
  EXPECT_EQ(live.channel, "production");
  EXPECT_EQ(live.build_id, 77u);
}

TEST(DongleLive, NotConsumerClearsFlagsRouteAndMute) {
  auto info = consumer();
  // Everything else matches the full record above, where the flags, route and mute are all
  // present, so the variant alone takes them away.
  info.variant = 2;
  auto state = state_with(info);
  state.peer = maker_peer();
  state.local_mic_mute = mute_on();
  const auto live = build_dongle_live(kDongle, state, true, std::nullopt);
  EXPECT_FALSE(live.can_set_mode || live.can_set_mode_during_call || live.can_pair || live.can_force_codec ||
               live.can_edit_broadcast);
  EXPECT_FALSE(live.headset_route);
  EXPECT_FALSE(live.local_mic_mute);
}

TEST(DongleLive, CodecsAndStatusFields) {
  auto info = consumer();
  // Neither bit has a codec name. Such bits are skipped, not listed as "unknown", so the list is
  // empty.
  info.codec_mask = (1U << 0) | (1U << 11);
  auto state = state_with(info);
  EXPECT_TRUE(build_dongle_live(kDongle, state, false, std::nullopt).codecs.empty());

  dp::DongleStatus status;
  // Code 200 has no name either, but a single codec value reads "unknown" while flag bit 5 is set.
  // Once the flags are cleared below, the same 200 gives no codec at all.
  status.codec = 200;
  status.flags = 1U << 5;
  state.status = status;
  EXPECT_EQ(build_dongle_live(kDongle, state, false, std::nullopt).codec, "unknown");
  state.status->flags = 0;
  const auto live = build_dongle_live(kDongle, state, false, std::nullopt);
  EXPECT_FALSE(live.codec);
  EXPECT_FALSE(live.call);

  auto peer = maker_peer(9);
  state.peer = peer;
  EXPECT_EQ(build_dongle_live(kDongle, state, false, std::nullopt).peer->active_transport, "unknown");
}

TEST(DongleLive, MakerHeadsetByAddressPrefix) {
  auto state = state_with(consumer());
  auto peer = maker_peer();
  // Without a name, the address alone has to decide. Changing the third byte from C2 to C3 is then
  // enough to lose the mark.
  peer.name.reset();
  state.peer = peer;
  EXPECT_TRUE(build_dongle_live(kDongle, state, true, std::nullopt).peer->tamri);
  state.peer->address = id_of({0x0A, 0xB1, 0xC3, 0x01, 0x02, 0x03});
  EXPECT_FALSE(build_dongle_live(kDongle, state, true, std::nullopt).peer->tamri);
}

TEST(DongleLive, RouteNeedsClassicWithoutTarget) {
  auto state = state_with(consumer());
  state.peer = maker_peer(2);
  EXPECT_FALSE(build_dongle_live(kDongle, state, true, std::nullopt).headset_route);
  dp::DongleStatus status;
  status.flags = 1U << 4;
  // The peer still says transport 2, which gave no route above. The status now says 4 with flag
  // bit 4 set, and the route appears, so the status can supply what the peer does not.
  status.active_transport = 4;
  state.status = status;
  EXPECT_TRUE(build_dongle_live(kDongle, state, true, std::nullopt).headset_route);
  // Without the tunnel collection: no route and no target even with a valid page.
  const auto live = build_dongle_live(kDongle, state, false, target(1, 1, 1, 0, 0x0001));
  // With the tunnel, this page would still give a control target, though an unavailable one, since
  // caps 0x0001 are too few.
  EXPECT_FALSE(live.tunnel);
  EXPECT_FALSE(live.headset_route);
  EXPECT_FALSE(live.control_target);
}

TEST(DongleLive, ControlTargets) {
  struct Case {
    TargetRecord record;
    const char* json;
  };
  // In order: an absent target has a null route but keeps its reason and address; a page without a
  // ticket passes on its own reason, 25 becoming "dongle_target_call"; a good page with caps
  // 0x0001 is refused for lack of control; caps 0x0003 make it available. In the last case the
  // page asks for upgrade, yet with caps 0x0006 and no ticket the record says false.
  const std::vector<Case> cases{
      {target(0, 0, 0, 20, 0x0007),
       R"({"route":null,"available":false,"reason":"dongle_target_busy","upgrade":false,"address":"0A:B1:C2:09:08:07"})"},
      {target(1, 0, 1, 25, 0x0007),
       R"({"route":"classic","available":false,"reason":"dongle_target_call","upgrade":false,"address":"0A:B1:C2:09:08:07"})"},
      {target(1, 1, 2, 0, 0x0001),
       R"({"route":"le","available":false,"reason":"dongle_control_unavailable","upgrade":false,"address":"0A:B1:C2:09:08:07"})"},
      {target(1, 1, 1, 0, 0x0003, true),
       R"({"route":"classic","available":true,"reason":null,"upgrade":true,"address":"0A:B1:C2:09:08:07"})"},
      {target(1, 0, 2, 33, 0x0006, true),
       R"({"route":"le","available":false,"reason":"upgrade_in_progress","upgrade":false,"address":"0A:B1:C2:09:08:07"})"},
  };
  auto state = state_with(consumer());
  state.peer = maker_peer(2);  // the peer's own transport does not count with a target
  for (const auto& c : cases) {
    const auto live = build_dongle_live(kDongle, state, true, c.record);
    ASSERT_TRUE(live.control_target);
    EXPECT_EQ(to_json(*live.control_target).dump(), c.json);
    // A target decides the route by itself: there is one exactly when the target is available,
    // which here is the fourth case.
    EXPECT_EQ(live.headset_route.has_value(), live.control_target->available);
  }
  // A record without a page counts as none.
  const auto none = build_dongle_live(kDongle, state, true, TargetRecord{dp::PageCheck::WrongCode, 0x0007});
  EXPECT_FALSE(none.control_target);
}

TEST(DongleEvents, NamesAndPayloads) {
  // An upgrade state without a reason leaves the key out, unlike the attached payload below, which
  // writes its empty fields as null.
  EXPECT_EQ(event_payload(event::UpgradeState{event::UpgradeStateKind::Running, std::nullopt}).dump(),
            R"({"state":"running"})");
  EXPECT_EQ(event_payload(event::UpgradeState{event::UpgradeStateKind::Failed, "link_timeout"}).dump(),
            R"({"state":"failed","reason":"link_timeout"})");
  EXPECT_EQ(event_name(event::UpgradePhase{event::Phase::Committing}), "dongle_upgrade://phase");
  EXPECT_EQ(event_payload(event::UpgradeProgress{10, 20}).dump(), R"({"sent":10,"total":20})");
  EXPECT_EQ(event_payload(event::Detached{"AA:01:02:03:04:05"}).dump(), R"({"deviceId":"AA:01:02:03:04:05"})");
  // The fields are set by position. Control and tunnel sit side by side and get different values,
  // so swapping them would show in the text.
  Dongle dongle{"AA:01:02:03:04:05", std::nullopt, DongleVersion::version(3, 7), true, false, std::nullopt};
  EXPECT_EQ(event_payload(event::Attached{dongle}).dump(),
            R"({"deviceId":"AA:01:02:03:04:05","product":null,"firmware":{"kind":"version","major":3,"minor":7},)"
            R"("control":true,"tunnel":false,"live":null})");
  // An unknown version carries its kind alone, with no major or minor keys.
  EXPECT_EQ(to_json(DongleVersion::unknown()).dump(), R"({"kind":"unknown"})");
}

}  // namespace
}  // namespace tamri::dongle
