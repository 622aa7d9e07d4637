// Request encoders of the features the program drives: typed arguments in, one
// GAIA request of vendor 0x001D out. Only the checked ones can fail.
#pragma once

#include "core/utf8.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/expected.h"
#include "protocol/command_build_error.h"
#include "protocol/device_state.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

// Transport parameters (read with 0x000C, set with 0x000D) and the values this program
// sets before a firmware update and after the headset's reboot.
namespace transport_param {
inline constexpr std::uint8_t kMaxTxPacketSize = 1;
inline constexpr std::uint8_t kMaxRxPacketSize = 3;
inline constexpr std::uint8_t kProtocolVersion = 7;
inline constexpr std::uint32_t kProtocolVersionV4 = 4;
inline constexpr std::uint32_t kMaxTxPacketSizeWanted = 0x00010009;
}  // namespace transport_param

using BroadcastCode = std::array<std::uint8_t, 16>;

GaiaPacket encode_register_notification(std::uint8_t feature_id);
GaiaPacket encode_transport_info_request(std::uint8_t parameter);
GaiaPacket encode_set_transport_param(std::uint8_t parameter, std::uint32_t value);
GaiaPacket encode_select_eq_set(std::uint8_t set);
GaiaPacket encode_read_user_bands(std::uint8_t start_band, std::uint8_t end_band);
// [start][end] then each gain in 1/60 dB, 16-bit signed big-endian.
expected<GaiaPacket, CommandBuildError> encode_user_eq_gains(std::uint8_t start_band, std::span<const float> gains_db);
GaiaPacket encode_multipoint_set(std::uint8_t enabled);
GaiaPacket encode_ac_state_read(std::uint8_t control);
GaiaPacket encode_ac_state_set(std::uint8_t control, std::uint8_t state);
GaiaPacket encode_ac_mode_set(std::uint8_t mode);
GaiaPacket encode_leakthrough_step(std::uint8_t step);
GaiaPacket encode_statistics_read(std::uint16_t category, std::uint8_t first_statistic_id);
GaiaPacket encode_battery_levels(std::span<const std::uint8_t> battery_ids);
GaiaPacket encode_prompt_volume(std::int8_t volume_db, std::uint8_t preview);
GaiaPacket encode_broadcast_scan(std::uint8_t value);
// 11 bytes, or 27 with a code. The packet carries the code: never log its payload.
expected<GaiaPacket, CommandBuildError> encode_broadcast_join(const AuracastSource& source,
                                                              const std::optional<BroadcastCode>& code);
// The packet carries the code: never log its payload.
GaiaPacket encode_broadcast_code(const BroadcastCode& code);
// The prefix trimmed of Unicode white space, refused when longer than max bytes.
expected<GaiaPacket, CommandBuildError> encode_name_prefix(std::string_view prefix, std::size_t max_bytes);

// The code's UTF-8 bytes zero-padded to 16; empty or longer than 16 bytes is refused.
expected<BroadcastCode, CommandBuildError> pad_broadcast_code(std::string_view code);

struct TransportInfo {
  std::uint8_t parameter = 0;
  std::uint32_t value = 0;
  bool operator==(const TransportInfo&) const = default;
};
// The reply to 0x000C and 0x000D: [parameter][value, 4 bytes big-endian].
expected<TransportInfo, DecodeError> parse_transport_info(std::span<const std::uint8_t> payload);

using ::tamri::trim_unicode_whitespace;

}  // namespace tamri::protocol
