// The headset's state as the session keeps it, its nine page sections, the updates
// a change yields, and the exact JSON the page receives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/features.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

using BtAddressBytes = std::array<std::uint8_t, 6>;

struct ApiVersion {
  std::uint8_t protocol_version = 0;
  std::uint8_t api_major = 0;
  std::uint8_t api_minor = 0;
  bool operator==(const ApiVersion&) const = default;
};

struct DeviceInfo {
  std::optional<ApiVersion> api_version;
  std::vector<FeatureVersion> features;
  std::optional<std::string> serial_number;
  std::optional<std::string> variant;
  std::optional<std::string> app_version_raw;
  std::optional<std::string> firmware_version;
  std::optional<bool> charging;
  bool operator==(const DeviceInfo&) const = default;
};

struct BatteryLevel {
  std::uint8_t battery_type = 0;
  std::uint8_t level = 0;  // percent, 255 = unknown
  bool operator==(const BatteryLevel&) const = default;
};

struct BatteryState {
  std::vector<std::uint8_t> supported;
  std::vector<BatteryLevel> levels;
  std::optional<std::uint8_t> percent;
  bool operator==(const BatteryState&) const = default;
};

enum class AncMode : std::uint8_t { Anc, Transparency, Off };

// Audio curation's noise-cancelling control (its on/off state is read and set by control
// id) and the modes the program switches between.
namespace audio_curation {
inline constexpr std::uint8_t kAncControl = 1;
inline constexpr std::uint8_t kModeAnc = 1;
inline constexpr std::uint8_t kModeTransparency = 2;
}  // namespace audio_curation

struct LeakthroughConfig {
  std::uint8_t mode = 0;
  std::uint8_t steps = 0;
  std::uint8_t step_size_db = 0;
  std::int8_t min_gain_db = 0;
  std::uint8_t initial_step = 0;
  bool operator==(const LeakthroughConfig&) const = default;
};

struct AncState {
  std::optional<bool> enabled;
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> modes_count;
  std::optional<LeakthroughConfig> leakthrough_config;
  std::optional<std::uint8_t> leakthrough_step;
  std::optional<AncMode> active;  // derived, see derive_anc_active
  bool operator==(const AncState&) const = default;
};

struct EqBand {
  std::uint8_t index = 0;
  std::uint16_t freq_hz = 0;
  std::uint16_t q_raw = 0;
  float q = 0;  // q_raw / 4096
  std::uint8_t filter = 0;
  std::int16_t gain_raw = 0;  // 1/60 dB
  float gain_db = 0;          // gain_raw / 60
  bool operator==(const EqBand&) const = default;
};
EqBand make_eq_band(std::uint8_t index, std::uint16_t freq_hz, std::uint16_t q_raw, std::uint8_t filter,
                    std::int16_t gain_raw);

inline constexpr std::uint8_t kEqUserSet = 63;

struct EqState {
  std::optional<bool> present;
  std::vector<std::uint8_t> presets;
  std::optional<std::uint8_t> selected;
  std::optional<std::uint8_t> band_count;
  std::vector<EqBand> bands;
  std::optional<std::uint8_t> pending_set;
  bool operator==(const EqState&) const = default;
};

enum class AudioCodec : std::uint8_t { Unknown, Sbc, Aac, AptX, AptXHd, AptXAdaptive, LeAptXAdaptive, Lc3 };
AudioCodec audio_codec_from_code(std::uint8_t code);
std::string_view audio_codec_name(AudioCodec codec);

struct StreamingState {
  AudioCodec codec = AudioCodec::Unknown;
  std::optional<bool> lossless;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::int16_t> rssi;
  std::optional<std::uint16_t> link_quality;
  bool operator==(const StreamingState&) const = default;
};

struct PromptVolume {
  std::int8_t min_db = 0;
  std::int8_t max_db = 0;
  std::uint8_t step_db = 0;
  std::int8_t current_db = 0;
  bool operator==(const PromptVolume&) const = default;
};

struct NameInfo {
  std::uint8_t max_prefix_bytes = 0;
  std::string model;
  std::string prefix;
  bool operator==(const NameInfo&) const = default;
};

enum class BroadcastStatus : std::uint8_t { Idle, Syncing, Streaming, CodeRequired, BadCode, Failed };
BroadcastStatus broadcast_status_from_code(std::uint8_t code);
std::string_view broadcast_status_name(BroadcastStatus status);

struct BroadcastInfo {
  BroadcastStatus state = BroadcastStatus::Idle;
  std::uint32_t broadcast_id = 0;
  std::uint8_t address_type = 0;
  BtAddressBytes address{};
  std::string name;
  bool operator==(const BroadcastInfo&) const = default;
};

struct AuracastCapabilities {
  std::uint8_t capabilities = 0;
  bool auto_join = false;
  bool has_saved = false;
  std::uint32_t saved_broadcast_id = 0;
  std::uint8_t saved_address_type = 0;
  BtAddressBytes saved_address{};
  std::string saved_name;
  bool operator==(const AuracastCapabilities&) const = default;
};

struct AuracastSource {
  std::uint32_t broadcast_id = 0;
  std::uint8_t adv_sid = 0;
  std::int8_t rssi = 0;
  std::uint8_t address_type = 0;
  BtAddressBytes address{};
  std::string name;
  bool operator==(const AuracastSource&) const = default;
};

struct AuracastState {
  std::optional<bool> supported;
  bool scanning = false;
  std::optional<BroadcastInfo> status;
  std::optional<AuracastCapabilities> info;
  std::vector<AuracastSource> sources;
  std::optional<std::string> error;
  bool operator==(const AuracastState&) const = default;
};

struct CommandRejected {
  std::uint8_t feature = 0;
  std::uint8_t id = 0;
  RejectReason reason = RejectReason::Other;  // sent as its name
  bool operator==(const CommandRejected&) const = default;
};

struct NameChangeResult {
  bool success = false;
  bool operator==(const NameChangeResult&) const = default;
};

struct DeviceState {
  DeviceInfo info;
  BatteryState battery;
  AncState anc;
  EqState eq;
  std::optional<bool> multipoint;
  std::optional<StreamingState> streaming;
  std::optional<PromptVolume> prompt_volume;
  std::optional<NameInfo> name;
  AuracastState auracast;
  // Set when the user asks for a new name prefix, cleared when the result is known;
  // not sent to the page.
  bool name_change_pending = false;
  // Set while a paged streaming-statistics read awaits its next page, which then adds
  // to the streaming record instead of replacing it; not sent to the page.
  bool streaming_page_follows = false;
  bool streaming_page_continues = false;  // the page just read is such a next page
  bool operator==(const DeviceState&) const = default;
};

// The update types, in the order of DeviceUpdate::Data's alternatives: the nine
// sections in section order, then the two event-like items.
enum class UpdateType : std::uint8_t {
  Info,
  Battery,
  Anc,
  Eq,
  Multipoint,
  Streaming,
  PromptVolume,
  Name,
  Auracast,
  NameChangeResult,
  CommandRejected,
};
std::string_view update_type_name(UpdateType type);

struct DeviceUpdate {
  using Data = std::variant<DeviceInfo, BatteryState, AncState, EqState, std::optional<bool>,
                            std::optional<StreamingState>, std::optional<PromptVolume>, std::optional<NameInfo>,
                            AuracastState, NameChangeResult, CommandRejected>;
  Data data;

  UpdateType type() const { return static_cast<UpdateType>(data.index()); }
  bool operator==(const DeviceUpdate&) const = default;
};

// anc `active`: off when disabled; transparency for mode 2; anc for another mode
// or when enabled with no mode known; none when nothing tells.
std::optional<AncMode> derive_anc_active(const AncState& anc);

// One update per section that differs between the two states, in section order.
std::vector<DeviceUpdate> changed_sections(const DeviceState& before, const DeviceState& after);

// JSON forms (keys in the page's order; null for absent optional values).
nlohmann::ordered_json to_json(const DeviceInfo& v);
nlohmann::ordered_json to_json(const BatteryState& v);
nlohmann::ordered_json to_json(const AncState& v);
nlohmann::ordered_json to_json(const EqState& v);
nlohmann::ordered_json to_json(const StreamingState& v);
nlohmann::ordered_json to_json(const PromptVolume& v);
nlohmann::ordered_json to_json(const NameInfo& v);
nlohmann::ordered_json to_json(const BroadcastInfo& v);
nlohmann::ordered_json to_json(const AuracastCapabilities& v);
nlohmann::ordered_json to_json(const AuracastSource& v);
nlohmann::ordered_json to_json(const AuracastState& v);
nlohmann::ordered_json to_json(const CommandRejected& v);
nlohmann::ordered_json to_json(const NameChangeResult& v);
// The DeviceSnapshot: the nine sections as fields.
nlohmann::ordered_json device_snapshot_json(const DeviceState& state);
// {"type": ..., "data": ...}
nlohmann::ordered_json device_update_json(const DeviceUpdate& update);

}  // namespace tamri::protocol
