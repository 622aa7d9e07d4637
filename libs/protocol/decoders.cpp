// Packet decoders by feature. Each decoder checks every length before it reads.
#include "protocol/decoders.h"

#include <algorithm>

#include "core/byte_order.h"

namespace tamri::protocol {

namespace {

using Bytes = std::span<const std::uint8_t>;

// What a feature decoder makes of a packet: an event, a decode error, or nothing
// (declined: the packet is then an Ack or Unhandled by its type).
struct Declined {};
// Declined is kept apart from DecodeError because finish treats them differently: an error becomes
// Malformed, while a declined packet is still a valid Ack or Unhandled.
template <class E>
using Outcome = std::variant<Declined, E, DecodeError>;

// The caller must have checked that at + 6 bytes are present; nothing is checked here. The bytes
// keep their packet order.
BtAddressBytes address_at(Bytes p, std::size_t at) {
  BtAddressBytes a{};
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), 6, a.begin());
  return a;
}

// [length][name] at `at`, the length clipped to the bytes present.
std::string clipped_name(Bytes p, std::size_t at) {
  // A missing length byte gives an empty name. Returning here also keeps the subtraction below
  // from wrapping.
  if (at >= p.size()) return {};
  // With the bytes [5]['a']['b'] at 0, the length is min(5, 3 - 0 - 1) = 2 and the name is "ab".
  const std::size_t len = std::min<std::size_t>(p[at], p.size() - at - 1);
  return utf8_lossy(p.subspan(at + 1, len));
}

// ---------------------------------------------------------------- feature 0

Outcome<BasicEvent> decode_basic(PacketType type, std::uint8_t id, Bytes p) {
  // Called only in the cases that can't do without p[0]; ids 7 and 8 accept an empty payload.
  auto need_byte = [&]() -> std::optional<DecodeError> {
    if (p.empty()) return DecodeError::too_short(1, 0);
    return std::nullopt;
  };
  // Notifications and responses number their ids separately, so id 0 means a charger state here
  // and an API byte below. decode_packet has already dealt with commands and errors.
  if (type == PacketType::Notification) {
    if (id != 0) return Declined{};
    if (auto e = need_byte()) return *e;
    return ChargerState{p[0]};
  }
  switch (id) {
    case 0:
      if (auto e = need_byte()) return *e;
      return ApiByte{p[0]};
    case 1:
    case 2: {
      auto page = parse_supported_features(p);
      if (!page) return page.error();
      return FeaturePageEvent{id == 1, std::move(*page)};
    }
    case 3:
      return SerialNumber{text_payload(p)};
    case 4:
      return VariantName{text_payload(p)};
    case 5:
      return ApplicationVersion{text_payload(p)};
    case 7:
      // An empty reply is still a registration, just without the byte.
      return NotificationRegistered{p.empty() ? std::nullopt : std::optional<std::uint8_t>(p[0])};
    case 8:
      return BasicReply{id};
    case 12:
    case 13: {
      auto info = parse_transport_info(p);
      if (!info) return info.error();
      return TransportInfoEvent{*info};
    }
    default:
      return Declined{};
  }
}

// ---------------------------------------------------------------- feature 5

// [n][n bytes]
std::variant<std::vector<std::uint8_t>, DecodeError> counted_list(Bytes p) {
  if (p.empty()) return DecodeError::too_short(1, 0);
  // Widened before adding, so a count of 255 needs 256 bytes instead of wrapping to 0. For
  // [2][7][9][1] the need is 3 and the list is {7, 9}; bytes after the counted ones are ignored,
  // and a count of 0 gives an empty list.
  const std::size_t need = std::size_t{p[0]} + 1;
  if (p.size() < need) return DecodeError::too_short(need, p.size());
  return std::vector<std::uint8_t>(p.begin() + 1, p.begin() + static_cast<std::ptrdiff_t>(need));
}

// Reads the start and end band and then seven bytes per band: two 16-bit values, one byte and a
// signed 16-bit value, all big-endian.
Outcome<EqEvent> decode_user_bands(Bytes p) {
  // An empty payload lacks the start byte, a one-byte payload the end byte.
  if (p.size() < 2) return DecodeError::too_short(p.empty() ? 1 : 2, p.size());
  const std::uint8_t start = p[0], end = p[1];
  // Must precede the count, which would wrap for an end below the start.
  if (end < start) return DecodeError::malformed("user set configuration: end band before start");
  // Both ends are included: bands 1 to 3 make 3 bands and need 2 + 7 * 3 = 23 bytes. The count is
  // a size_t because 0 to 255 makes 256 bands, more than a byte holds.
  const std::size_t count = std::size_t{end} - start + 1;
  const std::size_t need = 2 + 7 * count;
  if (p.size() < need) return DecodeError::too_short(need, p.size());
  EqUserBands out{start, end, {}};
  out.bands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 2 + 7 * i;
    out.bands.push_back(make_eq_band(static_cast<std::uint8_t>(start + i), read_be16(p, at), read_be16(p, at + 2), p[at + 4],
                                     static_cast<std::int16_t>(read_be16(p, at + 5))));
  }
  return out;
}

Outcome<EqEvent> decode_music_processing(PacketType type, std::uint8_t id, Bytes p) {
  const bool note = type == PacketType::Notification;
  if (id == 0) {  // notification 0, response 0
    if (p.empty()) return DecodeError::too_short(1, 0);
    if (p[0] >= 2) return DecodeError::malformed("eq state: unknown value");
    return EqPresent{p[0] == 1};
  }
  // Ids 1 and 2 swap meaning between the two packet types: the selected set is notification 1 but
  // response 2, and the counted list is notification 2 but response 1.
  if ((note && id == 1) || (!note && id == 2)) {
    if (p.empty()) return DecodeError::too_short(1, 0);
    return EqSelectedSet{p[0]};
  }
  if ((note && id == 2) || (!note && id == 1)) {
    auto list = counted_list(p);
    if (auto* e = std::get_if<DecodeError>(&list)) return *e;
    auto& values = std::get<std::vector<std::uint8_t>>(list);
    // The same list layout carries changed bands in a notification and presets in a response.
    if (note) return EqChangedBands{std::move(values)};
    return EqPresets{std::move(values)};
  }
  if (note) return Declined{};
  if (id == 4) {
    if (p.empty()) return DecodeError::too_short(1, 0);
    return EqBandCount{p[0]};
  }
  if (id == 5) return decode_user_bands(p);
  return Declined{};
}

// ---------------------------------------------------------------- feature 7

Outcome<bool> decode_handset_service(PacketType type, std::uint8_t id, Bytes p) {
  if (type != PacketType::Notification || id != 0) return Declined{};
  if (p.empty()) return DecodeError::too_short(1, 0);
  if (p[0] >= 2) return DecodeError::malformed("multipoint: unknown type");
  // A false here is still a value, not a refusal: finish asks which alternative is held, so "off"
  // produces an event as well.
  return p[0] == 1;
}

// ---------------------------------------------------------------- feature 8

bool is_ac_setting_response(std::uint8_t id) {
  // Responses with these ids are declined, so finish turns them into an Ack. Without this they
  // would reach the length check, where an empty payload would count as malformed.
  static constexpr std::uint8_t kSettings[] = {1, 4, 6, 9, 11, 14, 16, 19, 21, 24, 27, 29, 32, 36, 40, 43, 46};
  return std::find(std::begin(kSettings), std::end(kSettings), id) != std::end(kSettings);
}

// The fewest payload bytes for an id that decode_audio_curation accepts. Each value must cover the
// highest index read there: the transparency configuration reads up to p[4] and so needs 5, the
// transparency step reads p[1] and needs 2. Raise the length here before reading further bytes
// there.
std::size_t ac_min_length(bool note, std::uint8_t id) {
  auto in = [id](std::initializer_list<int> ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (note) {
    if (id == 0 || in({3, 4, 9, 11, 19, 20, 24}) || id == 8) return 2;
    if (id == 1 || in({2, 15})) return 4;
    if (id == 7 || id == 22) return 5;
    return 1;
  }
  if (id == 0 || id == 18 || in({8, 10, 20, 47})) return 2;
  if (id == 3 || in({5, 33})) return 4;
  if (id == 17 || id == 44) return 5;
  return 1;
}

Outcome<AudioCurationEvent> decode_audio_curation(PacketType type, std::uint8_t id, Bytes p) {
  const bool note = type == PacketType::Notification;
  // Accepts notification ids 0 to 24 and response ids 0 to 47 without the setting replies;
  // anything else is declined before its length matters.
  if (note ? id > 24 : (id > 47 || is_ac_setting_response(id))) return Declined{};
  const std::size_t min = ac_min_length(note, id);
  // The only length check in this function; all the indexing below rests on it.
  if (p.size() < min) return DecodeError::too_short(min, p.size());
  if (id == 0) return AcState{p[0], p[1]};
  if (!note && id == 2) return AcModesCount{p[0]};
  if ((note && id == 1) || (!note && id == 3)) return AcCurrentMode{p[0]};
  if ((note && id == 7) || (!note && id == 17))
    return AcTransparencyConfig{LeakthroughConfig{p[0], p[1], p[2], static_cast<std::int8_t>(p[3]), p[4]}};
  if ((note && id == 8) || (!note && id == 18)) return AcTransparencyStep{p[1]};
  // Accepted ids without a type of their own keep their raw bytes, copied because `p` is only a
  // view of the packet.
  return AcOther{type, id, std::vector<std::uint8_t>(p.begin(), p.end())};
}

// ---------------------------------------------------------------- feature 12

StreamingState streaming_from_page(const StatisticsPage& page) {
  // Picks the known records out of a page. A value that is too short leaves its member as
  // StreamingState starts it, except for the codec, which is set to Unknown. Bytes beyond the
  // needed width are ignored.
  StreamingState s;
  for (const auto& r : page.records) {
    const auto& v = r.value;
    switch (r.id) {
      case 1:
        s.codec = v.empty() ? AudioCodec::Unknown : audio_codec_from_code(v[0]);
        break;
      case 2:
        if (!v.empty()) s.lossless = v[0] != 0;
        break;
      case 3:
        if (v.size() >= 4) s.bitrate = read_be32(v, 0);
        break;
      case 4:
        if (v.size() >= 2) s.rssi = static_cast<std::int16_t>(read_be16(v, 0));
        break;
      case 5:
        if (v.size() >= 2) s.link_quality = read_be16(v, 0);
        break;
      default:
        break;
    }
  }
  return s;
}

// Returns the events, or a decode error; an empty list means declined.
std::variant<std::vector<StatisticsEvent>, DecodeError> decode_statistics(PacketType type, std::uint8_t id, Bytes p) {
  // An empty list stands for Declined here, since one packet can yield several events and Outcome
  // holds just one.
  if (type != PacketType::Response) return std::vector<StatisticsEvent>{};
  switch (id) {
    case 0: {
      if (p.empty()) return DecodeError::too_short(1, 0);
      // One flag byte and two bytes per category make a valid size odd: 5 bytes hold the flag and
      // two categories.
      if (p.size() % 2 == 0) return DecodeError::malformed("statistics categories: odd length");
      StatisticsCategories c{p[0] != 0, {}};
      for (std::size_t at = 1; at + 1 < p.size(); at += 2)
        if (const auto cat = read_be16(p, at); cat != 0) c.categories.push_back(cat);
      return std::vector<StatisticsEvent>{std::move(c)};
    }
    case 1: {
      if (p.empty()) return DecodeError::too_short(1, 0);
      if (p.size() < 3) return DecodeError::too_short(3, p.size());
      StatisticsPage page{read_be16(p, 1), p[0] != 0, {}};
      std::size_t at = 3;
      std::optional<std::uint8_t> last_kept;
      // Each record starts with a three-byte header: id, flags, value length. `at` never exceeds
      // the size when this is evaluated, so the subtraction can't wrap. One or two leftover bytes
      // are ignored.
      while (p.size() - at >= 3) {
        const std::uint8_t sid = p[at], flags = p[at + 1], len = p[at + 2];
        const std::size_t value_at = at + 3;
        StatisticRecord r{sid, flags, {}};
        // A value cut off by the end of the packet is not read in part: the record is kept with an
        // empty value, and the step below moves `at` past the end, which stops the loop.
        if (p.size() - value_at >= len) {
          r.value.assign(p.begin() + static_cast<std::ptrdiff_t>(value_at),
                         p.begin() + static_cast<std::ptrdiff_t>(value_at + len));
        }
        at = value_at + len;
        // Only ids above the last kept one are taken, so repeats and steps back are dropped: 1, 3,
        // 2, 3, 4 leaves 1, 3, 4. A dropped record is still stepped over by its length.
        if (!last_kept || sid > *last_kept) {
          last_kept = sid;
          page.records.push_back(std::move(r));
        }
        // Needed before the loop condition runs again: with `at` past the end, p.size() - at would
        // wrap to a huge number and the next header would be read out of bounds.
        if (at > p.size()) break;
      }
      std::vector<StatisticsEvent> out;
      const bool streaming = page.category == 1;
      if (streaming) {
        // Must be computed before the page is moved into the list. Category 1 thus gives two
        // events, the raw page first and the state drawn from it second.
        auto state = streaming_from_page(page);
        out.emplace_back(std::move(page));
        out.emplace_back(StreamingStatistics{std::move(state)});
      } else {
        out.emplace_back(std::move(page));
      }
      return out;
    }
    case 2:
      if (p.empty()) return DecodeError::too_short(1, 0);
      return std::vector<StatisticsEvent>{StatisticsOther{id, std::vector<std::uint8_t>(p.begin(), p.end())}};
    default:
      return std::vector<StatisticsEvent>{};
  }
}

// ---------------------------------------------------------------- feature 13

Outcome<BatteryEvent> decode_battery(PacketType type, std::uint8_t id, Bytes p) {
  if (type != PacketType::Response) return Declined{};
  // An empty payload is accepted and gives an empty list.
  if (id == 0) return BatterySupported{std::vector<std::uint8_t>(p.begin(), p.end())};
  if (id == 1) {
    // Levels come as pairs of bytes, so an odd size would leave half a pair. No bytes at all gives
    // no levels and no error.
    if (p.size() % 2 != 0) return DecodeError::malformed("battery levels payload not even-length");
    BatteryLevels l;
    for (std::size_t at = 0; at < p.size(); at += 2) l.levels.push_back({p[at], p[at + 1]});
    return l;
  }
  return Declined{};
}

// ---------------------------------------------------------------- feature 31

std::variant<BroadcastInfo, DecodeError> broadcast_record(Bytes p, std::size_t at) {
  // The fixed part is state 1, id 3, address type 1 and address 6, together 11 bytes. The name is
  // optional: if the packet ends there, clipped_name returns an empty text.
  if (p.size() < at + 11) return DecodeError::too_short(at + 11, p.size());
  BroadcastInfo b;
  b.state = broadcast_status_from_code(p[at]);
  b.broadcast_id = read_be24(p, at + 1);
  b.address_type = p[at + 4];
  b.address = address_at(p, at + 5);
  b.name = clipped_name(p, at + 11);
  return b;
}

std::variant<NameInfo, DecodeError> name_record(Bytes p, std::size_t at) {
  // Three bytes are the least possible: the prefix limit, the model length and, after an empty
  // model, the prefix length.
  if (p.size() < at + 3) return DecodeError::too_short(at + 3, p.size());
  NameInfo n;
  n.max_prefix_bytes = p[at];
  const std::size_t model_len = p[at + 1];
  // The model pushes the prefix length byte back, so the size is checked again. With at = 0 and a
  // 4-byte model, that byte is at index 6 and 7 bytes are needed. Unlike clipped_name, a cut model
  // is an error.
  if (p.size() < at + model_len + 3) return DecodeError::too_short(at + model_len + 3, p.size());
  n.model = utf8_lossy(p.subspan(at + 2, model_len));
  const std::size_t prefix_at = at + 2 + model_len;
  const std::size_t prefix_len = p[prefix_at];
  // A zero length or a prefix cut off by the packet's end leaves n.prefix untouched; the rest of
  // the record still counts.
  if (prefix_len != 0 && p.size() - prefix_at - 1 >= prefix_len)
    n.prefix = utf8_lossy(p.subspan(prefix_at + 1, prefix_len));
  return n;
}

template <class T, class Make>
Outcome<TamriEvent> from_record(std::variant<T, DecodeError>&& r, Make make) {
  // Passes a record's decode error on unchanged; otherwise `make` turns the record into its event.
  if (auto* e = std::get_if<DecodeError>(&r)) return *e;
  return TamriEvent{make(std::move(std::get<T>(r)))};
}

// Both switches return in every case but one: notification 4 and response 8 break out and share
// the capabilities code at the end. A new case that breaks instead of returning would be read as
// capabilities.
Outcome<TamriEvent> decode_tamri(PacketType type, std::uint8_t id, Bytes p) {
  if (type == PacketType::Notification) {
    switch (id) {
      case 0:
        if (p.empty()) return DecodeError::too_short(1, 0);
        return PromptVolumeChanged{static_cast<std::int8_t>(p[0])};
      case 1:
        if (p.empty()) return DecodeError::too_short(1, 0);
        // Values other than 1, 2 and 3 are reported as 0, not as an error.
        return ScanState{static_cast<std::uint8_t>(p[0] >= 1 && p[0] <= 3 ? p[0] : 0)};
      case 2: {
        // Twelve fixed bytes plus the name's length byte at index 12. The length byte must be
        // present here, while the name itself may be cut short.
        if (p.size() < 13) return DecodeError::too_short(13, p.size());
        AuracastSource s;
        s.broadcast_id = read_be24(p, 0);
        s.adv_sid = p[3];
        s.rssi = static_cast<std::int8_t>(p[4]);
        s.address_type = p[5];
        s.address = address_at(p, 6);
        s.name = clipped_name(p, 12);
        return SourceFound{std::move(s)};
      }
      case 3:
        return from_record(broadcast_record(p, 0), [](BroadcastInfo b) { return BroadcastStateEvent{std::move(b)}; });
      case 4:
        break;  // capabilities, below
      case 5: {
        // The record starts after the flag in p[0]. name_record then needs at least 1 + 3 bytes,
        // so p[0] exists once it has succeeded.
        auto r = name_record(p, 1);
        if (auto* e = std::get_if<DecodeError>(&r)) return *e;
        return NameChanged{p[0] != 0, std::move(std::get<NameInfo>(r))};
      }
      default:
        return Declined{};
    }
  } else {
    switch (id) {
      case 0:
        if (p.size() < 4) return DecodeError::too_short(4, p.size());
        return PromptVolumeRead{PromptVolume{static_cast<std::int8_t>(p[0]), static_cast<std::int8_t>(p[1]), p[2],
                                             static_cast<std::int8_t>(p[3])}};
      case 7: {
        if (p.empty()) return DecodeError::too_short(1, 0);
        AuracastStateReply r;
        r.supported = p[0] != 0;
        // The scanning flag and the status are read together or not at all: 2 bytes and an 11-byte
        // record give 13. A shorter reply is valid and carries only `supported`, even if p[1] is
        // present.
        if (p.size() >= 13) {
          r.scanning = p[1] != 0;
          auto b = broadcast_record(p, 2);
          if (auto* e = std::get_if<DecodeError>(&b)) return *e;
          r.status = std::move(std::get<BroadcastInfo>(b));
        }
        return r;
      }
      case 8:
        break;  // capabilities, below
      case 13:
        return from_record(name_record(p, 0), [](NameInfo n) { return NameRead{std::move(n)}; });
      default:
        return Declined{};
    }
  }
  // Capabilities: notification 4, response 8.
  if (p.size() < 14) return DecodeError::too_short(14, p.size());
  // The fixed bytes end with the address at 7 to 12, and index 13 holds the name's length, hence
  // the minimum of 14. The saved members are filled in whatever has_saved says, so readers should
  // look at that flag first.
  AuracastCapabilities c;
  c.capabilities = p[0];
  c.auto_join = p[1] != 0;
  c.has_saved = p[2] != 0;
  c.saved_broadcast_id = read_be24(p, 3);
  c.saved_address_type = p[6];
  c.saved_address = address_at(p, 7);
  c.saved_name = clipped_name(p, 13);
  return CapabilitiesEvent{std::move(c)};
}

// Wraps a feature decoder's outcome into the packet's event.
template <class E, class Wrap>
DeviceEvent finish(const GaiaPacket& packet, PacketType type, Outcome<E>&& out, Wrap wrap) {
  // Malformed carries the whole packet with the error, so the raw bytes stay available to whoever
  // handles the event.
  if (auto* e = std::get_if<DecodeError>(&out)) return Malformed{packet, *e};
  if (auto* v = std::get_if<E>(&out)) return wrap(std::move(*v));
  // A declined response still shows that the command was answered; a declined notification answers
  // nothing and goes on as Unhandled.
  if (type == PacketType::Response) return Ack{word_feature(packet.command), word_id(packet.command)};
  return Unhandled{packet};
}

}  // namespace


// Takes the text up to the first zero byte, or all of it when there is none, so 'a' 'b' 0 'c'
// gives "ab".
std::string text_payload(std::span<const std::uint8_t> bytes) {
  const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return utf8_lossy(bytes.first(static_cast<std::size_t>(zero - bytes.begin())));
}

// Sorts a packet by vendor, then by type, then by feature, and returns at least one event on every
// path. Bad payloads come back as Malformed events, not as a separate failure.
std::vector<DeviceEvent> decode_packet(const GaiaPacket& packet) {
  const Bytes p = packet.payload;
  if (packet.vendor != kVendorGaia) {
    if (packet.vendor == kVendorLegacy && packet.command == (kLegacyGetApiVersion | kLegacyAckBit)) {
      if (p.empty()) return {Malformed{packet, DecodeError::too_short(1, 0)}};
      // The status is judged before the full length, so a one-byte refusal is reported as a
      // rejection and not as too short.
      if (p[0] != 0) return {LegacyRejected{p[0]}};
      if (p.size() < 4) return {Malformed{packet, DecodeError::too_short(4, p.size())}};
      return {ApiVersionEvent{ApiVersion{p[1], p[2], p[3]}}};
    }
    return {Unhandled{packet}};
  }
  const PacketType type = word_type(packet.command);
  const std::uint8_t feature_id = word_feature(packet.command);
  const std::uint8_t id = word_id(packet.command);
  if (type == PacketType::Command) return {Unhandled{packet}};
  // Handled before the feature switch, so an error reply becomes Rejected even for a feature
  // without a decoder.
  if (type == PacketType::Error) {
    const auto rs = reject_reason_from_status(p);
    return {Rejected{feature_id, id, rs.reason, rs.status}};
  }
  switch (feature_id) {
    case feature::kBasic:
      return {finish(packet, type, decode_basic(type, id, p), [](BasicEvent e) { return Basic{std::move(e)}; })};
    case feature::kMusicProcessing:
      return {finish(packet, type, decode_music_processing(type, id, p), [](EqEvent e) { return Eq{std::move(e)}; })};
    case feature::kHandsetService:
      return {finish(packet, type, decode_handset_service(type, id, p), [](bool on) { return Multipoint{on}; })};
    case feature::kAudioCuration:
      return {finish(packet, type, decode_audio_curation(type, id, p),
                     [](AudioCurationEvent e) { return AudioCuration{std::move(e)}; })};
    case feature::kStatistics: {
      // Does the work of finish by hand, because a statistics reply can yield more than one event.
      auto r = decode_statistics(type, id, p);
      if (auto* e = std::get_if<DecodeError>(&r)) return {Malformed{packet, *e}};
      auto& events = std::get<std::vector<StatisticsEvent>>(r);
      if (events.empty()) {
        if (type == PacketType::Response) return {Ack{feature_id, id}};
        return {Unhandled{packet}};
      }
      std::vector<DeviceEvent> out;
      // Keeps the decoder's order, so a page comes before the streaming state taken from it.
      for (auto& e : events) out.emplace_back(Statistics{std::move(e)});
      return out;
    }
    case feature::kBattery:
      return {finish(packet, type, decode_battery(type, id, p), [](BatteryEvent e) { return Battery{std::move(e)}; })};
    case feature::kTamri:
      return {finish(packet, type, decode_tamri(type, id, p), [](TamriEvent e) { return Tamri{std::move(e)}; })};
    default:
      // An unknown feature gives Unhandled even for a response; Ack is kept for features listed
      // above.
      return {Unhandled{packet}};
  }
}

}  // namespace tamri::protocol
