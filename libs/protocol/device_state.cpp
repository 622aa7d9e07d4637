// Device state sections, their diff and their JSON forms.
#include "protocol/device_state.h"

#include <array>

#include "protocol/float_text.h"

namespace tamri::protocol {

using nlohmann::ordered_json;

namespace {

// Turns device state into change updates and JSON. changed_sections compares two states and wraps
// each differing section in a DeviceUpdate, which device_update_json labels and writes;
// device_snapshot_json writes the whole state at once. Both use the same to_json overloads and
// opt, so a section looks alike in an update and in a snapshot. The variant index links the parts:
// the order of DeviceUpdate::Data, UpdateType and the names in update_type_name must stay the
// same. Nothing here keeps state between calls.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  // An empty optional becomes null, so its key stays present in the object instead of
  // disappearing.
  if (!v) return nullptr;
  // Small integers are widened to 64 bits with their sign kept, so an rssi of -60 is written as
  // the number -60.
  if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t>) {
    return static_cast<std::int64_t>(*v);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                       std::is_same_v<T, std::uint32_t>) {
    return static_cast<std::uint64_t>(*v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return to_json(*v);
  }
}

// Writes a byte container as an array of numbers in stored order: the bytes 1 and 255 give
// [1,255], and an empty container gives [] rather than null.
ordered_json bytes_json(const auto& bytes) {
  ordered_json a = ordered_json::array();
  for (std::uint8_t b : bytes) a.push_back(static_cast<std::uint64_t>(b));
  return a;
}

std::string_view anc_mode_name(AncMode m) {
  switch (m) {
    case AncMode::Anc:
      return "anc";
    case AncMode::Transparency:
      return "transparency";
    case AncMode::Off:
      return "off";
  }
  // Reached only by a value outside the enum, which then reads as "off".
  return "off";
}

ordered_json to_json(const ApiVersion& v) {
  return {{"protocolVersion", v.protocol_version}, {"apiMajor", v.api_major}, {"apiMinor", v.api_minor}};
}

ordered_json to_json(const LeakthroughConfig& v) {
  return {{"mode", v.mode},
          {"steps", v.steps},
          {"stepSizeDb", v.step_size_db},
          {"minGainDb", static_cast<int>(v.min_gain_db)},
          {"initialStep", v.initial_step}};
}

// Both the raw and the derived values are sent. The floats go through f32_json_number because json
// stores floats as doubles, and a plain 0.1f would print as 0.10000000149011612.
ordered_json to_json(const EqBand& v) {
  return {{"index", v.index},
          {"freqHz", v.freq_hz},
          {"qRaw", v.q_raw},
          {"q", f32_json_number(v.q)},
          {"filter", v.filter},
          {"gainRaw", static_cast<int>(v.gain_raw)},
          {"gainDb", f32_json_number(v.gain_db)}};
}

}  // namespace

// Fills the raw and derived fields together, which keeps them in step; equality compares both. A
// q_raw of 2048 gives q 0.5, and a gain_raw of -90 gives -1.5 dB. The initializer is positional,
// so it must follow the field order of EqBand.
EqBand make_eq_band(std::uint8_t index, std::uint16_t freq_hz, std::uint16_t q_raw, std::uint8_t filter,
                    std::int16_t gain_raw) {
  return EqBand{index,  freq_hz,  q_raw, static_cast<float>(q_raw) / 4096.0f,
                filter, gain_raw, static_cast<float>(gain_raw) / 60.0f};
}

// The cast relies on the enumerators running from 0 to 7 without gaps. Code 7 gives Lc3, code 8
// gives Unknown. A new codec needs this bound, the enum and the name table changed together.
AudioCodec audio_codec_from_code(std::uint8_t code) {
  return code <= 7 ? static_cast<AudioCodec>(code) : AudioCodec::Unknown;
}

// Names are looked up by enumerator value, so the table follows the order of AudioCodec. A value
// past its end reads as "unknown".
std::string_view audio_codec_name(AudioCodec codec) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "unknown", "sbc", "aac", "aptX", "aptXHd", "aptXAdaptive", "leAptXAdaptive", "lc3"};
  const auto i = static_cast<std::size_t>(codec);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

// Codes 0 to 5 match the enumerators by number; 6 and above become Idle, so an unfamiliar status
// looks the same as no broadcast.
BroadcastStatus broadcast_status_from_code(std::uint8_t code) {
  return code <= 5 ? static_cast<BroadcastStatus>(code) : BroadcastStatus::Idle;
}

std::string_view broadcast_status_name(BroadcastStatus status) {
  static constexpr std::array<std::string_view, 6> kNames = {"idle",         "syncing", "streaming",
                                                             "codeRequired", "badCode", "failed"};
  const auto i = static_cast<std::size_t>(status);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

// There is no fallback name here, so type must be one of the eleven enumerators. The first nine
// names are also the keys used by device_snapshot_json.
std::string_view update_type_name(UpdateType type) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "info",         "battery", "anc",      "eq",
      "multipoint",   "streaming", "promptVolume", "name",
      "auracast",     "nameChangeResult", "commandRejected"};
  return kNames[static_cast<std::size_t>(type)];
}

// The on/off flag outranks the mode: disabled with mode 2 still gives Off. The function reads only
// enabled and mode and does not store its result, so whoever changes either field has to refresh
// active. An empty optional equals neither true nor false, so an unread flag falls through to the
// mode.
std::optional<AncMode> derive_anc_active(const AncState& anc) {
  if (anc.enabled == false) return AncMode::Off;
  constexpr std::uint8_t transparency = audio_curation::kModeTransparency;
  // An empty mode compares unequal to transparency, so enabled without a known mode gives Anc.
  if (anc.enabled == true) return anc.mode == transparency ? AncMode::Transparency : AncMode::Anc;
  if (!anc.mode) return std::nullopt;
  // With the flag unknown the mode alone decides: 2 gives Transparency, and 1 or another number
  // gives Anc.
  return *anc.mode == transparency ? AncMode::Transparency : AncMode::Anc;
}

// Each update carries the full section from after, not just the changed fields. A section that
// became empty also counts as changed and yields an update holding nullopt, later written as null.
// The name_change_pending and streaming page flags are not compared, so a change in those alone
// returns an empty list. The explicit indexes must match the variant order, since they decide the
// update's type.
std::vector<DeviceUpdate> changed_sections(const DeviceState& before, const DeviceState& after) {
  using D = DeviceUpdate::Data;
  std::vector<DeviceUpdate> out;
  if (before.info != after.info) out.push_back({D{std::in_place_index<0>, after.info}});
  if (before.battery != after.battery) out.push_back({D{std::in_place_index<1>, after.battery}});
  if (before.anc != after.anc) out.push_back({D{std::in_place_index<2>, after.anc}});
  if (before.eq != after.eq) out.push_back({D{std::in_place_index<3>, after.eq}});
  if (before.multipoint != after.multipoint) out.push_back({D{std::in_place_index<4>, after.multipoint}});
  if (before.streaming != after.streaming) out.push_back({D{std::in_place_index<5>, after.streaming}});
  if (before.prompt_volume != after.prompt_volume) out.push_back({D{std::in_place_index<6>, after.prompt_volume}});
  if (before.name != after.name) out.push_back({D{std::in_place_index<7>, after.name}});
  if (before.auracast != after.auracast) out.push_back({D{std::in_place_index<8>, after.auracast}});
  return out;
}

ordered_json to_json(const DeviceInfo& v) {
  ordered_json features = ordered_json::array();
  for (const auto& f : v.features) features.push_back({{"id", f.id}, {"version", f.version}});
  // The feature list sits one level deeper than the other fields: the "features" key holds an
  // object whose own "features" key holds the array.
  return {{"apiVersion", v.api_version ? to_json(*v.api_version) : ordered_json(nullptr)},
          {"features", {{"features", std::move(features)}}},
          {"serialNumber", opt(v.serial_number)},
          {"variant", opt(v.variant)},
          {"appVersionRaw", opt(v.app_version_raw)},
          {"firmwareVersion", opt(v.firmware_version)},
          {"charging", opt(v.charging)}};
}

ordered_json to_json(const BatteryState& v) {
  ordered_json levels = ordered_json::array();
  // The level is passed on unchanged, so an unknown one reaches the page as 255, not null.
  for (const auto& l : v.levels) levels.push_back({{"batteryType", l.battery_type}, {"level", l.level}});
  return {{"supported", bytes_json(v.supported)}, {"levels", std::move(levels)}, {"percent", opt(v.percent)}};
}

ordered_json to_json(const AncState& v) {
  return {{"enabled", opt(v.enabled)},
          {"mode", opt(v.mode)},
          {"modesCount", opt(v.modes_count)},
          {"leakthroughConfig", v.leakthrough_config ? to_json(*v.leakthrough_config) : ordered_json(nullptr)},
          {"leakthroughStep", opt(v.leakthrough_step)},
          {"active", v.active ? ordered_json(anc_mode_name(*v.active)) : ordered_json(nullptr)}};
}

// Unread scalars are null, but presets and bands are empty arrays when nothing is known, so these
// two keys always hold arrays.
ordered_json to_json(const EqState& v) {
  ordered_json bands = ordered_json::array();
  for (const auto& b : v.bands) bands.push_back(to_json(b));
  return {{"present", opt(v.present)},          {"presets", bytes_json(v.presets)},
          {"selected", opt(v.selected)},        {"bandCount", opt(v.band_count)},
          {"bands", std::move(bands)},          {"pendingSet", opt(v.pending_set)}};
}

// The codec is never null: a streaming record without a known codec says "unknown", while its
// other fields can be null.
ordered_json to_json(const StreamingState& v) {
  return {{"codec", audio_codec_name(v.codec)},
          {"lossless", opt(v.lossless)},
          {"bitrate", opt(v.bitrate)},
          {"rssi", opt(v.rssi)},
          {"linkQuality", opt(v.link_quality)}};
}

ordered_json to_json(const PromptVolume& v) {
  return {{"minDb", static_cast<int>(v.min_db)},
          {"maxDb", static_cast<int>(v.max_db)},
          {"stepDb", v.step_db},
          {"currentDb", static_cast<int>(v.current_db)}};
}

ordered_json to_json(const NameInfo& v) {
  return {{"maxPrefixBytes", v.max_prefix_bytes}, {"model", v.model}, {"prefix", v.prefix}};
}

ordered_json to_json(const BroadcastInfo& v) {
  return {{"state", broadcast_status_name(v.state)},
          {"broadcastId", v.broadcast_id},
          {"addressType", v.address_type},
          {"address", bytes_json(v.address)},
          {"name", v.name}};
}

ordered_json to_json(const AuracastCapabilities& v) {
  return {{"capabilities", v.capabilities},         {"autoJoin", v.auto_join},
          {"hasSaved", v.has_saved},                {"savedBroadcastId", v.saved_broadcast_id},
          {"savedAddressType", v.saved_address_type}, {"savedAddress", bytes_json(v.saved_address)},
          {"savedName", v.saved_name}};
}

ordered_json to_json(const AuracastSource& v) {
  return {{"broadcastId", v.broadcast_id},  {"advSid", v.adv_sid},
          {"rssi", static_cast<int>(v.rssi)}, {"addressType", v.address_type},
          {"address", bytes_json(v.address)}, {"name", v.name}};
}

// Absent status and info become null, whereas scanning is a plain boolean and sources is an array
// even when empty.
ordered_json to_json(const AuracastState& v) {
  ordered_json sources = ordered_json::array();
  for (const auto& s : v.sources) sources.push_back(to_json(s));
  return {{"supported", opt(v.supported)},
          {"scanning", v.scanning},
          {"status", v.status ? to_json(*v.status) : ordered_json(nullptr)},
          {"info", v.info ? to_json(*v.info) : ordered_json(nullptr)},
          {"sources", std::move(sources)},
          {"error", opt(v.error)}};
}

ordered_json to_json(const CommandRejected& v) {
  return {{"feature", v.feature}, {"id", v.id}, {"status", reject_reason_name(v.reason)}};
}

ordered_json to_json(const NameChangeResult& v) { return {{"success", v.success}}; }

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// text. The three bookkeeping flags of DeviceState are left out on purpose, as they are not for
// the page.
ordered_json device_snapshot_json(const DeviceState& s) {
  // For sections whose whole record may be absent. The multipoint section is a bare optional bool
  // and goes through opt instead.
  auto or_null = [](const auto& v) { return v ? to_json(*v) : ordered_json(nullptr); };
  ordered_json j = ordered_json::object();
  j["info"] = to_json(s.info);
  j["battery"] = to_json(s.battery);
  j["anc"] = to_json(s.anc);
  j["eq"] = to_json(s.eq);
  j["multipoint"] = opt(s.multipoint);
  j["streaming"] = or_null(s.streaming);
  j["promptVolume"] = or_null(s.prompt_volume);
  j["name"] = or_null(s.name);
  j["auracast"] = to_json(s.auracast);
  return j;
}

ordered_json device_update_json(const DeviceUpdate& update) {
  // The variant stores some sections as optionals, while the to_json overloads take the record
  // itself, so those alternatives are unwrapped here first. A new optional section needs its type
  // added to the second branch.
  ordered_json data = std::visit(
      [](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::optional<bool>>) {
          return opt(v);
        } else if constexpr (std::is_same_v<T, std::optional<StreamingState>> ||
                             std::is_same_v<T, std::optional<PromptVolume>> ||
                             std::is_same_v<T, std::optional<NameInfo>>) {
          return v ? to_json(*v) : ordered_json(nullptr);
        } else {
          return to_json(v);
        }
      },
      update.data);
  // The type comes from the variant index, so it always fits the data. A multipoint section that
  // became unknown gives type "multipoint" with data null.
  return {{"type", update_type_name(update.type())}, {"data", std::move(data)}};
}

}  // namespace tamri::protocol
