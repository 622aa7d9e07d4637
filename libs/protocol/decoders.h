// Decoding every packet the headset sends (reply or notification) into device
// events by feature. Payloads come from outside: every length is checked first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/device_state.h"
#include "protocol/encoders.h"
#include "protocol/features.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

// --- feature 0 (BASIC)
struct ChargerState { std::uint8_t state = 0; bool operator==(const ChargerState&) const = default; };
// Several basic facts, this one, NotificationRegistered, BasicReply and TransportInfoEvent, have
// no case of their own in apply_basic. They land in its catch-all and leave the device state as it
// was.
struct ApiByte { std::uint8_t value = 0; bool operator==(const ApiByte&) const = default; };
// One page of the headset's feature list. The list is rebuilt page by page: a first page clears
// what was known, each page is merged in, and page.more asks for the next one.
struct FeaturePageEvent {
  bool first = false;  // the reply to 0x0001 starts the list afresh
  FeaturePage page;
  bool operator==(const FeaturePageEvent&) const = default;
};
struct SerialNumber { std::string text; bool operator==(const SerialNumber&) const = default; };
struct VariantName { std::string text; bool operator==(const VariantName&) const = default; };
// The text is stored as sent and also searched for a dotted version, so it need not be a bare
// version number.
struct ApplicationVersion { std::string text; bool operator==(const ApplicationVersion&) const = default; };
struct NotificationRegistered {
  // Feature 0 is a real feature (BASIC), so a missing feature has to be an empty optional and not
  // a zero.
  std::optional<std::uint8_t> feature;
  bool operator==(const NotificationRegistered&) const = default;
};
struct BasicReply { std::uint8_t id = 0; bool operator==(const BasicReply&) const = default; };  // response 8
struct TransportInfoEvent { TransportInfo info; bool operator==(const TransportInfoEvent&) const = default; };
using BasicEvent = std::variant<ChargerState, ApiByte, FeaturePageEvent, SerialNumber, VariantName,
                                ApplicationVersion, NotificationRegistered, BasicReply, TransportInfoEvent>;

// --- feature 13 (BATTERY)
struct BatterySupported { std::vector<std::uint8_t> ids; bool operator==(const BatterySupported&) const = default; };
// Need not name every battery: apply_battery merges the entries by battery_type, so a battery left
// out keeps its last level. A level of 255 counts as unknown.
struct BatteryLevels { std::vector<BatteryLevel> levels; bool operator==(const BatteryLevels&) const = default; };
using BatteryEvent = std::variant<BatterySupported, BatteryLevels>;

// --- feature 8 (AUDIO_CURATION)
struct AcState {
  // Says which control the state belongs to. Only reports for kAncControl reach the ANC state.
  std::uint8_t control = 0;
  // 0 is off and 1 is on; with another value the stored on/off state stays as it is.
  std::uint8_t state = 0;
  bool operator==(const AcState&) const = default;
};
struct AcModesCount { std::uint8_t count = 0; bool operator==(const AcModesCount&) const = default; };
struct AcCurrentMode { std::uint8_t mode = 0; bool operator==(const AcCurrentMode&) const = default; };
struct AcTransparencyConfig { LeakthroughConfig config; bool operator==(const AcTransparencyConfig&) const = default; };
struct AcTransparencyStep { std::uint8_t step = 0; bool operator==(const AcTransparencyStep&) const = default; };
// A report of a kind that changes no state, kept with its raw payload.
struct AcOther {
  // Part of the comparison, so two reports with the same id and payload but a different packet
  // type are not equal.
  PacketType type = PacketType::Response;
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const AcOther&) const = default;
};
using AudioCurationEvent =
    std::variant<AcState, AcModesCount, AcCurrentMode, AcTransparencyConfig, AcTransparencyStep, AcOther>;

// --- feature 5 (MUSIC_PROCESSING)
struct EqPresent { bool present = false; bool operator==(const EqPresent&) const = default; };
struct EqSelectedSet { std::uint8_t set = 0; bool operator==(const EqSelectedSet&) const = default; };
// Names the bands that changed but not their new values, so the values must be read back with a
// follow-up.
struct EqChangedBands { std::vector<std::uint8_t> bands; bool operator==(const EqChangedBands&) const = default; };
struct EqPresets { std::vector<std::uint8_t> sets; bool operator==(const EqPresets&) const = default; };
// Band indexes start at 0, so a count of 5 means bands 0 to 4, and a count of 0 has no last band.
struct EqBandCount { std::uint8_t count = 0; bool operator==(const EqBandCount&) const = default; };
// A run of user bands with their values. When applied, each band is placed by its own index, not
// by its position between start and end.
struct EqUserBands {
  std::uint8_t start = 0;
  std::uint8_t end = 0;
  std::vector<EqBand> bands;
  bool operator==(const EqUserBands&) const = default;
};
using EqEvent = std::variant<EqPresent, EqSelectedSet, EqChangedBands, EqPresets, EqBandCount, EqUserBands>;

// --- feature 12 (STATISTICS)
struct StatisticRecord {
  // The id of a page's last record is where the next read continues; an id of 0 there ends the
  // paging.
  std::uint8_t id = 0;
  std::uint8_t flags = 0;  // the byte between id and length, kept as sent
  std::vector<std::uint8_t> value;
  bool operator==(const StatisticRecord&) const = default;
};
struct StatisticsCategories {
  bool more = false;
  std::vector<std::uint16_t> categories;
  bool operator==(const StatisticsCategories&) const = default;
};
// One page of records for a category. For a streaming page, apply_statistics needs this event
// before the StreamingStatistics of the same packet, because this one decides whether that state
// is merged or replaces the old one.
struct StatisticsPage {
  std::uint16_t category = 0;
  bool more = false;
  std::vector<StatisticRecord> records;
  bool operator==(const StatisticsPage&) const = default;
};
// The state from a single page, so fields that were on another page of the same read can be
// missing here.
struct StreamingStatistics { StreamingState state; bool operator==(const StreamingStatistics&) const = default; };
struct StatisticsOther {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const StatisticsOther&) const = default;
};
using StatisticsEvent = std::variant<StatisticsCategories, StatisticsPage, StreamingStatistics, StatisticsOther>;

// --- feature 31 (the maker's own)
struct PromptVolumeRead { PromptVolume volume; bool operator==(const PromptVolumeRead&) const = default; };
// Has the level but not its range. It can only be applied once a PromptVolumeRead has supplied
// min_db and max_db.
struct PromptVolumeChanged { std::int8_t current_db = 0; bool operator==(const PromptVolumeChanged&) const = default; };
// When applied, 1 means a scan is running, the other values mean it is not, and 3 also records a
// failed scan.
struct ScanState { std::uint8_t state = 0; bool operator==(const ScanState&) const = default; };  // 0..3
// A source is recognised by broadcast_id and address together, so a repeated find updates the
// known entry instead of adding a second one.
struct SourceFound { AuracastSource source; bool operator==(const SourceFound&) const = default; };
struct BroadcastStateEvent { BroadcastInfo info; bool operator==(const BroadcastStateEvent&) const = default; };
struct CapabilitiesEvent { AuracastCapabilities caps; bool operator==(const CapabilitiesEvent&) const = default; };
struct AuracastStateReply {
  bool supported = false;
  bool scanning = false;  // byte 1 non-zero; only meaningful with a status record
  // Empty when the reply had no status record. The last known broadcast status is then kept, while
  // scanning is set to false.
  std::optional<BroadcastInfo> status;
  bool operator==(const AuracastStateReply&) const = default;
};
struct NameRead { NameInfo name; bool operator==(const NameRead&) const = default; };
// The name is stored whether or not success is set; success only decides the result reported for a
// pending name change.
struct NameChanged {
  bool success = false;
  NameInfo name;
  bool operator==(const NameChanged&) const = default;
};
using TamriEvent = std::variant<PromptVolumeRead, PromptVolumeChanged, ScanState, SourceFound, BroadcastStateEvent,
                                CapabilitiesEvent, AuracastStateReply, NameRead, NameChanged>;

// --- the event of one decoded fact
struct ApiVersionEvent { ApiVersion version; bool operator==(const ApiVersionEvent&) const = default; };
struct LegacyRejected { std::uint8_t status = 0; bool operator==(const LegacyRejected&) const = default; };
// The wrappers Basic to Tamri give two levels of choice: the outer variant picks the feature, the
// inner one the fact. Each feature can then be applied by its own function.
struct Basic { BasicEvent event; bool operator==(const Basic&) const = default; };
struct Battery { BatteryEvent event; bool operator==(const Battery&) const = default; };
struct AudioCuration { AudioCurationEvent event; bool operator==(const AudioCuration&) const = default; };
struct Eq { EqEvent event; bool operator==(const Eq&) const = default; };
struct Multipoint { bool enabled = false; bool operator==(const Multipoint&) const = default; };
struct Statistics { StatisticsEvent event; bool operator==(const Statistics&) const = default; };
struct Tamri { TamriEvent event; bool operator==(const Tamri&) const = default; };
// Confirms a command but has no data, so applying it changes no state. New values arrive in other
// events.
struct Ack {
  std::uint8_t feature = 0;
  std::uint8_t id = 0;
  bool operator==(const Ack&) const = default;
};
// Feature and id must be read together, since command ids are only meaningful within their
// feature: id 13 is a name command for kTamri only.
struct Rejected {
  std::uint8_t feature = 0;
  std::uint8_t id = 0;
  RejectReason reason = RejectReason::Other;
  // The status byte stays next to the reason, so two rejections that share a reason but differ in
  // status remain distinct.
  std::uint8_t status = 0;
  bool operator==(const Rejected&) const = default;
};
// Keeps the whole packet next to the decode error. Applying it leaves the state untouched, so a
// bad payload cannot half-update a section.
struct Malformed {
  GaiaPacket packet;
  DecodeError error;
  bool operator==(const Malformed&) const = default;
};
struct Unhandled { GaiaPacket packet; bool operator==(const Unhandled&) const = default; };

using DeviceEvent = std::variant<ApiVersionEvent, LegacyRejected, Basic, Battery, AudioCuration, Eq, Multipoint,
                                 Statistics, Tamri, Ack, Rejected, Malformed, Unhandled>;

// One packet from the headset as its events (usually one; a streaming statistics
// page gives two).
std::vector<DeviceEvent> decode_packet(const GaiaPacket& packet);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
// A text payload: the bytes before the first zero byte (all when there is none), lossy.
std::string text_payload(std::span<const std::uint8_t> bytes);

}  // namespace tamri::protocol
