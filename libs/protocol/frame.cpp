// GAIA frame codec and the receive-buffer scanner.
#include "protocol/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace tamri::protocol {

namespace {

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

}  // namespace

std::string to_string(const FrameTooLong& error) {
  return fmt::format("payload of {} bytes does not fit in a frame (max {})", error.payload_size,
                     kMaxFramePayload);
}

expected<std::vector<std::uint8_t>, FrameTooLong> encode_frame(const GaiaPacket& packet, bool checksum,
                                                              std::uint8_t version) {
  const std::size_t n = packet.payload.size();
  if (n > kMaxFramePayload) return unexpected(FrameTooLong{n});
  const bool wide = n >= 256;
  std::vector<std::uint8_t> out;
  out.reserve(n + 10);  // header, 16-bit length and checksum at most: one allocation
  out.push_back(kFrameStart);
  out.push_back(version);
  out.push_back(static_cast<std::uint8_t>((checksum ? kFlagChecksum : 0) | (wide ? kFlagLength16 : 0)));
  if (wide) out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  out.push_back(static_cast<std::uint8_t>(packet.vendor >> 8));
  out.push_back(static_cast<std::uint8_t>(packet.vendor & 0xFF));
  out.push_back(static_cast<std::uint8_t>(packet.command >> 8));
  out.push_back(static_cast<std::uint8_t>(packet.command & 0xFF));
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  if (checksum) out.push_back(xor_of(out));
  return out;
}

expected<std::vector<std::uint8_t>, FrameTooLong> encode_frame_v1(const GaiaPacket& packet, bool checksum) {
  return encode_frame(packet, checksum, 1);
}

expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 4) return unexpected(DecodeError::too_short(4, n));
  if (bytes[0] != kFrameStart) return unexpected(DecodeError::bad_start_byte(bytes[0]));
  const std::uint8_t flags = bytes[2];  // byte 1, the version, is not examined
  std::size_t header = 4;
  std::size_t length = bytes[3];
  if (flags & kFlagLength16) {
    if (n == 4) return unexpected(DecodeError::too_short(5, 4));
    header = 5;
    length = (std::size_t{bytes[3]} << 8) | bytes[4];
  }
  const bool has_checksum = flags & kFlagChecksum;
  const std::size_t total = header + 4 + length + (has_checksum ? 1 : 0);
  if (n < total) return unexpected(DecodeError::too_short(total, n));
  DecodedFrame out;
  out.packet.vendor = static_cast<std::uint16_t>((bytes[header] << 8) | bytes[header + 1]);
  out.packet.command = static_cast<std::uint16_t>((bytes[header + 2] << 8) | bytes[header + 3]);
  const auto payload = bytes.subspan(header + 4, length);
  out.packet.payload.assign(payload.begin(), payload.end());
  if (has_checksum) {
    const std::size_t at = total - 1;
    const std::uint8_t computed = xor_of(bytes.first(at));
    if (computed != bytes[at]) return unexpected(DecodeError::checksum_mismatch(computed, bytes[at]));
  }
  out.consumed = total;
  return out;
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  if (offset_ > 0) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void FrameBuffer::clear() {
  bytes_.clear();
  offset_ = 0;
}

std::vector<std::uint8_t> FrameBuffer::take_pending() {
  std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), bytes_.end());
  clear();
  return out;
}

std::optional<GaiaPacket> scan_frame(FrameBuffer& buffer) {
  // Only the offset moves here; skipped and consumed bytes go at the next append.
  const std::vector<std::uint8_t>& bytes = buffer.bytes_;
  std::size_t pos = buffer.offset_;
  for (;;) {
    const auto start = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), kFrameStart);
    if (start == bytes.end()) {
      // No byte left here can begin a frame; keep them only up to the bound.
      if (bytes.size() - buffer.offset_ > kScanBufferLimit) {
        buffer.clear();
      } else {
        buffer.offset_ = pos;
      }
      return std::nullopt;
    }
    pos = static_cast<std::size_t>(start - bytes.begin());
    auto decoded = decode_frame(std::span<const std::uint8_t>(bytes).subspan(pos));
    if (decoded) {
      buffer.offset_ = pos + decoded->consumed;
      return std::move(decoded->packet);
    }
    if (decoded.error().kind == DecodeError::Kind::TooShort) {
      // A partial frame waits for more bytes; its announced length is at most one
      // maximum frame, so what is kept stays bounded.
      buffer.offset_ = pos;
      return std::nullopt;
    }
    ++pos;  // damage costs exactly its start byte
  }
}

std::uint32_t payload_limit_for_packet(std::uint32_t packet_size) {
  std::uint32_t b = 0;
  if (packet_size <= 263) {
    b = packet_size < 8 ? 0 : packet_size - 8;
  } else {
    b = std::min<std::uint32_t>(packet_size - 9, 65535);
  }
  const std::uint32_t limit = b < 4 ? 0 : b - 4;
  return limit == 0 ? 1 : limit;
}

}  // namespace tamri::protocol
