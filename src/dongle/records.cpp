/*
 * Turns a control session's state and the tunnel's target record into the live record for the
 * page, and writes records and events as ordered JSON. build_dongle_live does the first part: it
 * reads the firmware and the command and capability bits, takes status fields where their flag is
 * set, and works out the headset route and control target from the peer, the tunnel flag and the
 * target page. The to_json overloads nest into one another, and event_payload picks the form that
 * fits the event. No function here keeps state between calls, so a result depends on its arguments
 * alone.
 */
#include "dongle/records.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "dongle-dfu/failure_reason.h"
#include "dongle-protocol/v2.h"
#include "protocol/headset_model.h"

namespace tamri::dongle {

using dongle_protocol::DongleStatus;
using dongle_protocol::TargetPage;

// The major and minor keys exist only beside kind "version", so a reader must look at kind before
// asking for the numbers.
json::OrderedValue to_json(const DongleVersion& version) {
  json::OrderedValue out = json::OrderedValue::object();
  if (version.known) {
    out["kind"] = "version";
    out["major"] = version.known->major;
    out["minor"] = version.known->minor;
  } else {
    out["kind"] = "unknown";
  }
  return out;
}

std::string debug_text(const DongleVersion& version) {
  if (!version.known) return "Unknown";
  return "Version { major: " + std::to_string(version.known->major) + ", minor: " + std::to_string(version.known->minor) +
         " }";
}

bool same_target(const TargetRecord& a, const TargetRecord& b) {
  if (a.capabilities != b.capabilities) return false;
  const TargetPage* pa = a.target_page();
  const TargetPage* pb = b.target_page();
  // Two records without a decoded page count as equal even when their PageCheck values differ; a
  // decoded page never equals an undecoded one.
  if (!pa || !pb) return !pa && !pb;
  return *pa == *pb;
}

namespace {

// The record values' texts, as the control protocol names them.
std::optional<std::string> owned_text(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return std::string(*name);
}

// n must stay below 32, the width of the mask, or the shift is undefined. For example, mask
// 0x10000 gives true for n = 16 and false for n = 17.
bool bit(std::uint32_t mask, unsigned n) { return ((mask >> n) & 1U) != 0; }

// The maker's headset: a model recognised in the name, or without a name an address
// whose first three pairs are 0A:B1:C2.
bool maker_headset(const PeerInfo& peer) {
  // A name settles the question alone: when it is present but not recognised the answer is false,
  // even if the address has the right first three pairs.
  if (peer.name) return protocol::model_from_bt_name(*peer.name).has_value();
  return peer.address && peer.address->bytes[0] == 0x0A && peer.address->bytes[1] == 0xB1 &&
         peer.address->bytes[2] == 0xC2;
}

// Stricter than the page's own available flag: the page must also carry an address, and the
// capability bit for its route must be set. A route value other than classic or le is refused.
bool route_capable(const TargetPage& page, std::uint16_t capabilities) {
  namespace cap = dongle_protocol::core_capability;
  if (!page.present || !page.available || !page.address) return false;
  if (page.route == dongle_protocol::route::classic) return (capabilities & cap::route_classic) != 0;
  if (page.route == dongle_protocol::route::le) return (capabilities & cap::route_le) != 0;
  return false;
}

// The route text and the address are filled in even when the target is not available, so the page
// can still show which headset the reason is about.
ControlTarget control_target(const TargetPage& page, std::uint16_t capabilities) {
  ControlTarget target;
  if (page.present) {
    if (page.route == dongle_protocol::route::classic) target.route = "classic";
    if (page.route == dongle_protocol::route::le) target.route = "le";
  }
  target.available = route_capable(page, capabilities);
  if (!target.available) {
    // The page calls itself available but route_capable refused it, for lack of an address, a
    // known route or the capability bit. Its reason number is not consulted then.
    if (page.present && page.available) {
      target.reason = "dongle_control_unavailable";
    } else {
      // An absent or unavailable page is explained by its reason number: 20 gives
      // "dongle_target_busy" and 25 gives "dongle_target_call", while a number not listed, such as
      // 7, falls to the general text.
      switch (page.reason) {
        case 19:
        case 20:
        case 23: target.reason = "dongle_target_busy"; break;
        case 25: target.reason = "dongle_target_call"; break;
        case 33: target.reason = "upgrade_in_progress"; break;
        default: target.reason = "dongle_control_unavailable"; break;
      }
    }
  }
  namespace cap = dongle_protocol::core_capability;
  // Independent of target.available, so a busy target can still be offered an upgrade. On the le
  // route the stream_mode bits are compared with the whole mask, so every bit in it has to be set.
  target.upgrade = (capabilities & cap::headset_upgrade) != 0 && page.present && page.upgrade &&
                   (page.route != dongle_protocol::route::le || (capabilities & cap::stream_mode) == cap::stream_mode);
  if (page.address) target.address = format_bt_address(*page.address);
  return target;
}

// The channel decides the form. With version 1.4 and patch 0, channel 2 gives "1.4"; with patch 7,
// channel 2 gives "1.4.7" and channel 1 gives "1.4-7" with build number 7. Channel 1 with patch 0
// falls through to the last form, "1.4.0" with kind 2. Without a firmware version numbers is left
// untouched.
std::optional<std::string> firmware_text(const dongle_protocol::DongleInfo& info, LiveFirmware& numbers) {
  if (!info.firmware) return std::nullopt;
  const auto& v = *info.firmware;
  const std::string mm = std::to_string(v.major) + "." + std::to_string(v.minor);
  numbers.major = v.major;
  numbers.minor = v.minor;
  numbers.patch = v.patch;
  numbers.build_id = info.build;
  if (info.channel == 2) {
    numbers.kind = 0;
    return v.patch == 0 ? mm : mm + "." + std::to_string(v.patch);
  }
  if (info.channel == 1 && v.patch != 0) {
    numbers.kind = 1;
    numbers.build_number = v.patch;
    return mm + "-" + std::to_string(v.patch);
  }
  numbers.kind = 2;
  return mm + "." + std::to_string(v.patch);
}

// Writes an empty optional as null instead of dropping the key, so an object has the same keys
// whatever is known.
template <class T>
json::OrderedValue opt(const std::optional<T>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

DongleLive build_dongle_live(const dongle_protocol::DongleId& id, const ControlState& state, bool tunnel_flag,
                             const std::optional<TargetRecord>& target) {
  const auto& info = state.info;
  DongleLive live;
  live.device_id = format_bt_address(id);
  LiveFirmware numbers;
  live.firmware = firmware_text(info, numbers);
  // Kept only together with the text, so the default zeros cannot pass for a version that was
  // read.
  if (live.firmware) live.firmware_numbers = numbers;
  live.build_id = info.build;
  live.channel = std::string(dongle_protocol::channel_name(info.channel));
  live.consumer = info.variant == 1;
  for (const std::uint8_t codec : dongle_protocol::codec_list(info.codec_mask))
    live.codecs.emplace_back(dongle_protocol::codec_name(codec));
  const bool consumer = live.consumer;
  // Abilities need both the consumer variant and their own bit. For example, commands 0x30000 has
  // bits 16 and 17 set, so a consumer dongle can set the mode and pair, while another variant can
  // do neither.
  live.can_set_mode = consumer && bit(info.commands, 16);
  // Repeats the test of can_set_mode, so this can never be true while that one is false.
  live.can_set_mode_during_call = consumer && bit(info.commands, 16) && bit(info.capabilities, 12);
  live.can_pair = consumer && bit(info.commands, 17);
  live.can_force_codec = consumer && bit(info.capabilities, 0);
  live.can_edit_broadcast = consumer && bit(info.capabilities, 2);

  if (state.status) {
    const DongleStatus& s = *state.status;
    // Each flag tells whether the fields it covers are valid. When it is clear the optional stays
    // empty and the page receives null, not a default that looks like a reading.
    if (s.flag(0)) {
      live.mode = owned_text(dongle_protocol::mode_name(s.mode));
      live.transport_policy = owned_text(dongle_protocol::transport_policy_name(s.transport_policy));
    }
    if (s.flag(1)) {
      live.requested_mode = owned_text(dongle_protocol::mode_name(s.requested_mode));
      live.requested_transport_policy = owned_text(dongle_protocol::transport_policy_name(s.requested_transport_policy));
    }
    if (s.flag(3)) {
      live.connection = std::string(dongle_protocol::connection_name(s.connection));
      // Covered by the same flag as the connection, so the two are known or unknown together.
      live.streaming = s.activity_bit(1);
    }
    if (s.flag(4)) live.active_transport = std::string(dongle_protocol::active_transport_name(s.active_transport));
    if (s.flag(5)) live.codec = std::string(dongle_protocol::codec_name(s.codec));
    if (s.flag(16)) live.adaptive_mode = std::string(dongle_protocol::adaptive_mode_name(s.activity));
    live.radio_rate_hz = s.present_radio_rate_hz();
    live.bitrate = s.present_bitrate();
    // A plain bool, unlike its neighbours: a clear flag 11 reads as no call. Either of the two
    // activity bits is enough.
    live.call = s.flag(11) && (s.activity_bit(2) || s.activity_bit(12));
    if (s.flag(14)) live.pairing = s.activity_bit(3);
    if (s.flag(15)) live.transitioning = s.activity_bit(4) || s.activity_bit(5);
    if (s.flag(12)) live.broadcast_streaming = s.activity_bit(7);
    if (s.flag(13)) {
      live.usb_speaker = s.activity_bit(10);
      live.usb_microphone = s.activity_bit(11);
    }
    live.remembered = s.present_remembered();
  }

  if (state.peer) {
    const PeerInfo& p = *state.peer;
    DonglePeer peer;
    peer.connected = p.connected;
    peer.name = p.name;
    if (p.address) peer.address = format_bt_address(*p.address);
    peer.active_transport = std::string(dongle_protocol::active_transport_name(p.active_transport));
    peer.tamri = maker_headset(p);
    live.peer = std::move(peer);
  }

  // The caller's flag and the dongle's capability bit must agree; without both, neither
  // headset_route nor control_target is filled below.
  live.tunnel = tunnel_flag && bit(info.capabilities, 10);
  const TargetPage* page = target ? target->target_page() : nullptr;
  const bool maker_connected = state.peer && state.peer->connected && maker_headset(*state.peer);
  bool eligible = false;
  // A decoded page has the last word and the peer's transport is not consulted. A target whose
  // page did not decode is treated like no target at all and falls back to the transport check.
  if (page) {
    eligible = route_capable(*page, target->capabilities) && maker_connected;
  } else if (maker_connected) {
    // Transports 1 and 4 count. If the peer reports 2 but the status has flag 4 set and reports 4,
    // the headset is still eligible.
    const auto classic = [](std::uint8_t t) { return t == 1 || t == 4; };
    eligible = classic(state.peer->active_transport) ||
               (state.status && state.status->flag(4) && classic(state.status->active_transport));
  }
  if (consumer && live.tunnel && eligible) live.headset_route = "dongle:" + live.device_id;
  // Needs neither the consumer variant nor a connected headset, so the page can learn why a target
  // is unavailable while headset_route is empty.
  if (live.tunnel && page) live.control_target = control_target(*page, target->capabilities);
  // Reported only when all three bits are set and the session holds a value; otherwise it stays
  // empty and goes out as null.
  if (consumer && bit(info.capabilities, 11) && bit(info.commands, 10) && bit(info.commands, 20) && state.local_mic_mute)
    live.local_mic_mute = state.local_mic_mute->enabled;
  return live;
}

json::OrderedValue to_json(const DonglePeer& peer) {
  json::OrderedValue out = json::OrderedValue::object();
  out["connected"] = peer.connected;
  out["name"] = opt(peer.name);
  out["address"] = opt(peer.address);
  out["activeTransport"] = peer.active_transport;
  out["tamri"] = peer.tamri;
  return out;
}

json::OrderedValue to_json(const ControlTarget& target) {
  json::OrderedValue out = json::OrderedValue::object();
  out["route"] = opt(target.route);
  out["available"] = target.available;
  out["reason"] = opt(target.reason);
  out["upgrade"] = target.upgrade;
  out["address"] = opt(target.address);
  return out;
}

// firmware_numbers is left out on purpose of the JSON, yet operator== compares it, so two unequal
// records can give the same JSON.
json::OrderedValue to_json(const DongleLive& live) {
  json::OrderedValue out = json::OrderedValue::object();
  out["deviceId"] = live.device_id;
  out["firmware"] = opt(live.firmware);
  out["buildId"] = live.build_id;
  out["channel"] = live.channel;
  out["consumer"] = live.consumer;
  out["codecs"] = live.codecs;
  out["canSetMode"] = live.can_set_mode;
  out["canSetModeDuringCall"] = live.can_set_mode_during_call;
  out["canPair"] = live.can_pair;
  out["canForceCodec"] = live.can_force_codec;
  out["canEditBroadcast"] = live.can_edit_broadcast;
  out["mode"] = opt(live.mode);
  out["transportPolicy"] = opt(live.transport_policy);
  out["requestedMode"] = opt(live.requested_mode);
  out["requestedTransportPolicy"] = opt(live.requested_transport_policy);
  out["connection"] = opt(live.connection);
  out["activeTransport"] = opt(live.active_transport);
  out["codec"] = opt(live.codec);
  out["adaptiveMode"] = opt(live.adaptive_mode);
  out["radioRateHz"] = opt(live.radio_rate_hz);
  out["bitrate"] = opt(live.bitrate);
  out["streaming"] = opt(live.streaming);
  out["call"] = live.call;
  out["pairing"] = opt(live.pairing);
  out["transitioning"] = opt(live.transitioning);
  out["broadcastStreaming"] = opt(live.broadcast_streaming);
  out["usbSpeaker"] = opt(live.usb_speaker);
  out["usbMicrophone"] = opt(live.usb_microphone);
  out["remembered"] = opt(live.remembered);
  out["peer"] = live.peer ? to_json(*live.peer) : json::OrderedValue(nullptr);
  out["tunnel"] = live.tunnel;
  out["headsetRoute"] = opt(live.headset_route);
  out["controlTarget"] = live.control_target ? to_json(*live.control_target) : json::OrderedValue(nullptr);
  out["localMicMute"] = opt(live.local_mic_mute);
  return out;
}

json::OrderedValue to_json(const Dongle& dongle) {
  json::OrderedValue out = json::OrderedValue::object();
  out["deviceId"] = dongle.device_id;
  out["product"] = opt(dongle.product);
  out["firmware"] = to_json(dongle.firmware);
  out["control"] = dongle.control;
  out["tunnel"] = dongle.tunnel;
  out["live"] = dongle.live ? to_json(*dongle.live) : json::OrderedValue(nullptr);
  return out;
}

std::string_view event_name(const DongleEvent& event) {
  static constexpr std::array<std::string_view, 6> kNames{"dongle://attached",         "dongle://detached",
                                                          "dongle://live",             "dongle_upgrade://progress",
                                                          "dongle_upgrade://phase",    "dongle_upgrade://state"};
  return kNames[event.index()];
}

json::OrderedValue event_payload(const DongleEvent& event) {
  // One overload for each alternative: an event type added to DongleEvent without a matching form
  // here does not compile.
  struct Visit {
    json::OrderedValue operator()(const event::Attached& e) const { return to_json(e.dongle); }
    json::OrderedValue operator()(const event::Detached& e) const {
      json::OrderedValue out = json::OrderedValue::object();
      out["deviceId"] = e.device_id;
      return out;
    }
    json::OrderedValue operator()(const event::Live& e) const { return to_json(e.live); }
    json::OrderedValue operator()(const event::UpgradeProgress& e) const {
      json::OrderedValue out = json::OrderedValue::object();
      out["sent"] = e.sent;
      out["total"] = e.total;
      return out;
    }
    json::OrderedValue operator()(const event::UpgradePhase& e) const {
      json::OrderedValue out = json::OrderedValue::object();
      out["phase"] = dongle_dfu::phase_name(e.phase);
      return out;
    }
    json::OrderedValue operator()(const event::UpgradeState& e) const {
      static constexpr std::array<std::string_view, 3> kStates{"running", "completed", "failed"};
      json::OrderedValue out = json::OrderedValue::object();
      // The enum's values serve as indexes, so Failed = 2 gives "failed"; new states have to be
      // added in both places.
      out["state"] = kStates[static_cast<std::size_t>(e.state)];
      // Here an empty reason drops the key, where the records above would write null.
      if (e.reason) out["reason"] = *e.reason;
      return out;
    }
  };
  return std::visit(Visit{}, event);
}

}  // namespace tamri::dongle
