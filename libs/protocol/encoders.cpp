// Request encoders and the transport-information reply parser.
#include "protocol/encoders.h"

#include <cmath>

#include "core/byte_order.h"

namespace tamri::protocol {

namespace {

// Packs typed arguments into payload bytes and passes them with a command constant to
// gaia_request, which makes the packet. Numbers wider than a byte go out high byte first. The
// encoders for EQ gains, broadcast join and name prefix check their input and return a
// CommandBuildError instead of a packet. A broadcast code goes through pad_broadcast_code first,
// since the join and code requests take the fixed 16-byte form. parse_transport_info works the
// other way, reading a reply into a parameter and its value.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Each cast keeps the low eight bits after the shift, so 0x00010009 becomes 00 01 00 09.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}



}  // namespace


GaiaPacket encode_register_notification(std::uint8_t feature_id) {
  return gaia_request(cmd::kRegisterNotification, {feature_id});
}

GaiaPacket encode_transport_info_request(std::uint8_t parameter) {
  return gaia_request(cmd::kGetTransportInfo, {parameter});
}

// The payload is five bytes, the same layout that parse_transport_info reads back.
GaiaPacket encode_set_transport_param(std::uint8_t parameter, std::uint32_t value) {
  std::vector<std::uint8_t> p{parameter};
  put_u32(p, value);
  return gaia_request(cmd::kSetTransportParam, std::move(p));
}

GaiaPacket encode_select_eq_set(std::uint8_t set) { return gaia_request(cmd::kSelectEqSet, {set}); }

GaiaPacket encode_read_user_bands(std::uint8_t start_band, std::uint8_t end_band) {
  return gaia_request(cmd::kReadUserBands, {start_band, end_band});
}

// One bad gain refuses the whole request, so no partial set is built. Three gains from band 2 give
// end band 4 and a payload of eight bytes.
expected<GaiaPacket, CommandBuildError> encode_user_eq_gains(std::uint8_t start_band,
                                                             std::span<const float> gains_db) {
  if (gains_db.empty()) return unexpected(CommandBuildError::no_eq_gains());
  // The end band is inclusive, and the empty case must be gone before the subtraction. Ten gains
  // from band 250 end at 259, which does not fit the end byte and is refused.
  const std::uint32_t end = std::uint32_t{start_band} + static_cast<std::uint32_t>(gains_db.size()) - 1;
  // The size is tested as well because its cast to 32 bits could wrap and make end look small.
  if (gains_db.size() > 256 || end > 255) {
    // Recomputed at full width and capped, so the error reports the real end band and not a
    // wrapped one.
    const std::size_t wide_end = std::size_t{start_band} + gains_db.size() - 1;
    return unexpected(CommandBuildError::eq_band_range(
        start_band, static_cast<std::uint32_t>(std::min<std::size_t>(wide_end, UINT32_MAX))));
  }
  std::vector<std::uint8_t> p;
  p.reserve(2 + 2 * gains_db.size());
  p.push_back(start_band);
  p.push_back(static_cast<std::uint8_t>(end));
  for (float g : gains_db) {
    const float x = std::round(g * 60.0f);  // halves away from zero
    // This must come before the cast, because converting NaN or an out-of-range float to int16_t
    // is undefined. The limits allow about 546 dB either way.
    if (!std::isfinite(x) || x > 32767.0f || x < -32768.0f)
      return unexpected(CommandBuildError::eq_gain_out_of_range(g));
    // Going through int16_t keeps the two's complement bits: 1.5 dB is 90, sent as 00 5A, and -1.5
    // dB is -90, sent as FF A6.
    put_u16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)));
  }
  return gaia_request(cmd::kSetUserGains, std::move(p));
}

GaiaPacket encode_multipoint_set(std::uint8_t enabled) { return gaia_request(cmd::kMultipointSet, {enabled}); }

GaiaPacket encode_ac_state_read(std::uint8_t control) { return gaia_request(cmd::kAcStateRead, {control}); }

GaiaPacket encode_ac_state_set(std::uint8_t control, std::uint8_t state) {
  return gaia_request(cmd::kAcStateSet, {control, state});
}

GaiaPacket encode_ac_mode_set(std::uint8_t mode) { return gaia_request(cmd::kAcModeSet, {mode}); }

GaiaPacket encode_leakthrough_step(std::uint8_t step) { return gaia_request(cmd::kLeakthroughStep, {step}); }

GaiaPacket encode_statistics_read(std::uint16_t category, std::uint8_t first_statistic_id) {
  std::vector<std::uint8_t> p;
  put_u16(p, category);
  p.push_back(first_statistic_id);
  return gaia_request(cmd::kStatisticsRead, std::move(p));
}

GaiaPacket encode_battery_levels(std::span<const std::uint8_t> battery_ids) {
  return gaia_request(cmd::kBatteryLevels, {battery_ids.begin(), battery_ids.end()});
}

// The signed volume is sent as its two's complement byte, so -10 dB becomes F6.
GaiaPacket encode_prompt_volume(std::int8_t volume_db, std::uint8_t preview) {
  return gaia_request(cmd::kPromptVolumeSet, {static_cast<std::uint8_t>(volume_db), preview});
}

GaiaPacket encode_broadcast_scan(std::uint8_t value) { return gaia_request(cmd::kBroadcastScan, {value}); }

expected<GaiaPacket, CommandBuildError> encode_broadcast_join(const AuracastSource& source,
                                                              const std::optional<BroadcastCode>& code) {
  const std::uint32_t b = source.broadcast_id;
  // The id gets three bytes below, so a wider one would lose its top byte and name another
  // broadcast.
  if (b >= (1u << 24)) return unexpected(CommandBuildError::broadcast_id_too_wide(b));
  std::vector<std::uint8_t> p;
  // Room for id 3, adv_sid 1, address type 1, address 6 and code 16.
  p.reserve(27);
  p.push_back(static_cast<std::uint8_t>(b >> 16));
  p.push_back(static_cast<std::uint8_t>(b >> 8));
  p.push_back(static_cast<std::uint8_t>(b));
  p.push_back(source.adv_sid);
  p.push_back(source.address_type);
  p.insert(p.end(), source.address.begin(), source.address.end());
  if (code) p.insert(p.end(), code->begin(), code->end());
  return gaia_request(cmd::kBroadcastJoin, std::move(p));
}

GaiaPacket encode_broadcast_code(const BroadcastCode& code) {
  return gaia_request(cmd::kBroadcastCode, {code.begin(), code.end()});
}

// Trimming comes before the length check, so outer white space does not count. The limit is in
// bytes, not characters: "é" takes two in UTF-8. A prefix of only white space gives an empty
// payload and is accepted.
expected<GaiaPacket, CommandBuildError> encode_name_prefix(std::string_view prefix, std::size_t max_bytes) {
  const std::string_view trimmed = trim_unicode_whitespace(prefix);
  if (trimmed.size() > max_bytes) return unexpected(CommandBuildError::name_prefix_too_long(trimmed.size(), max_bytes));
  return gaia_request(cmd::kNamePrefix, {trimmed.begin(), trimmed.end()});
}

// The code is taken as given, without trimming. A 4-byte code is followed by 12 zero bytes, which
// come from the value-initialized array.
expected<BroadcastCode, CommandBuildError> pad_broadcast_code(std::string_view code) {
  if (code.empty()) return unexpected(CommandBuildError::broadcast_code_empty());
  if (code.size() > 16) return unexpected(CommandBuildError::broadcast_code_too_long(code.size()));
  BroadcastCode out{};
  for (std::size_t i = 0; i < code.size(); ++i) out[i] = static_cast<std::uint8_t>(code[i]);
  return out;
}

expected<TransportInfo, DecodeError> parse_transport_info(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return unexpected(DecodeError::too_short(1, 0));
  // One to four bytes are too few for the parameter and its value; bytes after the fifth are
  // ignored.
  if (payload.size() < 5) return unexpected(DecodeError::too_short(5, payload.size()));
  return TransportInfo{payload[0], read_be32(payload, 1)};
}

}  // namespace tamri::protocol
