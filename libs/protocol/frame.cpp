// GAIA frame codec and the receive-buffer scanner.
#include "protocol/frame.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tamri::protocol {

namespace {

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

// Extends the running XOR by that of the new bytes.
void extend_running_xor(std::vector<std::uint8_t>& running_xor, std::span<const std::uint8_t> bytes) {
  const std::size_t from = running_xor.size();
  running_xor.resize(from + bytes.size());
  std::uint8_t* out = running_xor.data() + from;
  std::uint8_t x = out[-1];
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = x ^= bytes[i];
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

namespace {

// decode_frame, with the XOR of the frame's bytes before a position from `xor_before`: a
// fold over the bytes for a frame on its own, one step from the running XOR in the
// scanner, where it runs once for every start byte received (so that a stream of damaged
// candidates costs time linear in its length).
template <class XorBefore>
inline expected<DecodedFrame, DecodeError> decode_frame_with(std::span<const std::uint8_t> bytes,
                                                              XorBefore&& xor_before) {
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
  const bool checksum = flags & kFlagChecksum;
  const std::size_t total = header + 4 + length + (checksum ? 1 : 0);
  if (n < total) return unexpected(DecodeError::too_short(total, n));
  if (checksum) {
    const std::size_t at = total - 1;
    const std::uint8_t computed = xor_before(at);
    if (computed != bytes[at]) return unexpected(DecodeError::checksum_mismatch(computed, bytes[at]));
  }
  DecodedFrame decoded;
  decoded.packet.vendor = static_cast<std::uint16_t>((bytes[header] << 8) | bytes[header + 1]);
  decoded.packet.command = static_cast<std::uint16_t>((bytes[header + 2] << 8) | bytes[header + 3]);
  const auto payload = bytes.subspan(header + 4, length);
  decoded.packet.payload.assign(payload.begin(), payload.end());
  decoded.consumed = total;
  return decoded;
}

}  // namespace

expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> bytes) {
  return decode_frame_with(bytes, [&](std::size_t at) { return xor_of(bytes.first(at)); });
}

FrameBuffer::FrameBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  extend_running_xor(running_xor_, bytes_);
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  // Taken bytes go once they are at least as many as those still held, so that every
  // byte is moved a bounded number of times however small the reads are.
  if (offset_ > 0 && offset_ >= size()) {
    const auto taken = static_cast<std::ptrdiff_t>(offset_);
    bytes_.erase(bytes_.begin(), bytes_.begin() + taken);
    running_xor_.erase(running_xor_.begin(), running_xor_.begin() + taken);
    searched_ = searched_ > offset_ ? searched_ - offset_ : 0;
    offset_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  extend_running_xor(running_xor_, bytes);
}

void FrameBuffer::clear() {
  bytes_.clear();
  running_xor_.assign(1, 0);
  offset_ = 0;
  searched_ = 0;
}

std::vector<std::uint8_t> FrameBuffer::take_pending() {
  std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), bytes_.end());
  clear();
  return out;
}

std::optional<GaiaPacket> scan_frame(FrameBuffer& buffer) {
  // Only the offset moves here; skipped and consumed bytes go at a later append.
  const std::vector<std::uint8_t>& bytes = buffer.bytes_;
  const std::vector<std::uint8_t>& running_xor = buffer.running_xor_;
  std::size_t pos = buffer.offset_;
  for (;;) {
    // Bytes that an earlier call searched in vain are not searched again.
    const std::size_t from = std::max(pos, buffer.searched_);
    const auto start = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), kFrameStart);
    if (start == bytes.end()) {
      // No byte left here can begin a frame; keep them only up to the bound.
      if (bytes.size() - buffer.offset_ > kScanBufferLimit) {
        buffer.clear();
      } else {
        buffer.offset_ = pos;
        buffer.searched_ = bytes.size();
      }
      return std::nullopt;
    }
    pos = static_cast<std::size_t>(start - bytes.begin());
    const auto candidate = std::span<const std::uint8_t>(bytes).subspan(pos);
    auto decoded = decode_frame_with(candidate, [&](std::size_t at) {
      return static_cast<std::uint8_t>(running_xor[pos + at] ^ running_xor[pos]);
    });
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
