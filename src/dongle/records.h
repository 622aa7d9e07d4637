// What the page receives about dongles: the attached-dongle record, its firmware
// version, the live record built from a control session's state (with the headset
// behind the dongle and its control target), and the six dongle events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dongle-dfu/dfu_types.h"
#include "dongle-protocol/dongle_id.h"
#include "dongle-protocol/tunnel2.h"
#include "dongle/control/control.h"
#include "json/json.h"

namespace tamri::dongle {

// The firmware version read over the update collection at attach time, or unknown.
struct DongleVersion {
  struct Numbers {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const Numbers&, const Numbers&) = default;
  };
  std::optional<Numbers> known;

  static DongleVersion unknown() { return {}; }
  static DongleVersion version(std::uint16_t major, std::uint16_t minor) { return {Numbers{major, minor}}; }
  friend bool operator==(const DongleVersion&, const DongleVersion&) = default;
};
json::OrderedValue to_json(const DongleVersion& version);
// "Unknown" or "Version { major: 1, minor: 4 }".
std::string debug_text(const DongleVersion& version);

// What the dongle's tunnel answered about the headset it can lend: the decoded TARGET
// page (or why it did not decode) and the route-capability bits.
struct TargetRecord {
  std::variant<dongle_protocol::TargetPage, dongle_protocol::PageCheck> page;
  std::uint16_t capabilities = 0;

  const dongle_protocol::TargetPage* target_page() const { return std::get_if<dongle_protocol::TargetPage>(&page); }
};
// Same capability bits and either both without a page or both pages equal field by field.
bool same_target(const TargetRecord& a, const TargetRecord& b);

struct DonglePeer {
  bool connected = false;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::string active_transport;
  bool tamri = false;
  friend bool operator==(const DonglePeer&, const DonglePeer&) = default;
};

struct ControlTarget {
  std::optional<std::string> route;
  bool available = false;
  std::optional<std::string> reason;
  bool upgrade = false;
  std::optional<std::string> address;
  friend bool operator==(const ControlTarget&, const ControlTarget&) = default;
};

// The running firmware in numbers, kept beside the live record (not sent).
struct LiveFirmware {
  std::uint8_t kind = 2;  // 0 production, 1 test build with a build number, 2 otherwise
  std::optional<std::uint8_t> build_number;
  std::uint8_t major = 0, minor = 0, patch = 0;
  std::uint32_t build_id = 0;
  friend bool operator==(const LiveFirmware&, const LiveFirmware&) = default;
};

struct DongleLive {
  std::string device_id;
  std::optional<std::string> firmware;
  std::uint32_t build_id = 0;
  std::string channel;
  bool consumer = false;
  std::vector<std::string> codecs;
  bool can_set_mode = false;
  bool can_set_mode_during_call = false;
  bool can_pair = false;
  bool can_force_codec = false;
  bool can_edit_broadcast = false;
  std::optional<std::string> mode;
  std::optional<std::string> transport_policy;
  std::optional<std::string> requested_mode;
  std::optional<std::string> requested_transport_policy;
  std::optional<std::string> connection;
  std::optional<std::string> active_transport;
  std::optional<std::string> codec;
  std::optional<std::string> adaptive_mode;
  std::optional<std::uint32_t> radio_rate_hz;
  std::optional<std::uint32_t> bitrate;
  std::optional<bool> streaming;
  bool call = false;
  std::optional<bool> pairing;
  std::optional<bool> transitioning;
  std::optional<bool> broadcast_streaming;
  std::optional<bool> usb_speaker;
  std::optional<bool> usb_microphone;
  std::optional<std::uint16_t> remembered;
  std::optional<DonglePeer> peer;
  bool tunnel = false;
  std::optional<std::string> headset_route;
  std::optional<ControlTarget> control_target;
  std::optional<bool> local_mic_mute;
  // Not part of the JSON form.
  std::optional<LiveFirmware> firmware_numbers;

  friend bool operator==(const DongleLive&, const DongleLive&) = default;
};
json::OrderedValue to_json(const DonglePeer& peer);
json::OrderedValue to_json(const ControlTarget& target);
json::OrderedValue to_json(const DongleLive& live);

// One attached dongle as the page lists it.
struct Dongle {
  std::string device_id;
  std::optional<std::string> product;
  DongleVersion firmware;
  bool control = false;
  bool tunnel = false;
  std::optional<DongleLive> live;
  friend bool operator==(const Dongle&, const Dongle&) = default;
};
json::OrderedValue to_json(const Dongle& dongle);

// Pure: never fails on any input value.
DongleLive build_dongle_live(const dongle_protocol::DongleId& id, const ControlState& state, bool tunnel_flag,
                             const std::optional<TargetRecord>& target);

// ---- events ----
namespace event {
struct Attached {
  Dongle dongle;
};
struct Detached {
  std::string device_id;
};
struct Live {
  DongleLive live;
};
struct UpgradeProgress {
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
};
// The update's phases as the driver and the job name them.
using Phase = dongle_dfu::DfuPhase;
struct UpgradePhase {
  Phase phase;
};
enum class UpgradeStateKind : std::uint8_t { Running = 0, Completed = 1, Failed = 2 };
struct UpgradeState {
  UpgradeStateKind state;
  std::optional<std::string> reason;
};
}  // namespace event
using DongleEvent = std::variant<event::Attached, event::Detached, event::Live, event::UpgradeProgress,
                                 event::UpgradePhase, event::UpgradeState>;

std::string_view event_name(const DongleEvent& event);
json::OrderedValue event_payload(const DongleEvent& event);

}  // namespace tamri::dongle
