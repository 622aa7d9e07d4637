// How the simulated headset frames and reads GAIA packets, written from the headset's
// side of the byte stream: it cuts the host's frames out of the stream (start byte 0xFF,
// version, flags, one- or two-byte length, vendor, command word, payload, optional XOR
// checksum), drops what is damaged, and checks each request's payload against the
// command it names before the headset acts on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"
#include "protocol/gaia.h"

namespace tamri::sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kGaiaVendor = 0x001D;
// The error status of a request whose payload does not fit its command.
inline constexpr std::uint8_t kInvalidParameter = 5;

// One frame as the headset sends it: version 1, no checksum.
Bytes encode_gaia_frame(const protocol::GaiaPacket& packet);

class GaiaReceiver {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next whole frame: its packet, or what was wrong with the bytes the headset
  // dropped; none while the next frame is incomplete.
  std::optional<tamri::expected<protocol::GaiaPacket, std::string>> next();

 private:
  Bytes buffer_;
};

// What the headset makes of a request before it answers it.
struct RequestCheck {
  enum class Verdict : std::uint8_t { Take, Ignore, Reject };
  Verdict verdict = Verdict::Take;
  std::uint8_t status = 0;  // Reject: the error reply's status (5: invalid parameter)
  std::string rule;         // Ignore, Reject: what the request broke
};

// `max_prefix` is the longest name prefix the headset takes.
RequestCheck check_gaia_request(const protocol::GaiaPacket& packet, std::size_t max_prefix);

}  // namespace tamri::sim
