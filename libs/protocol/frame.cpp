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

// A frame's layout, read from its header: where the payload lies and how long the whole
// frame is; `need`, when not 0: the frame is not whole yet, and needs that many bytes.
struct FrameShape {
  std::size_t header = 4;
  std::size_t length = 0;
  bool checksum = false;
  std::size_t total = 0;
  std::size_t need = 0;
};

// The shape of the frame whose start byte is `bytes[0]`, of `n` bytes at hand (4 or more).
// Inlined into the scanner, where it runs once for every start byte received.
inline FrameShape frame_shape(const std::uint8_t* bytes, std::size_t n) {
  const std::uint8_t flags = bytes[2];  // byte 1, the version, is not examined
  FrameShape shape;
  shape.length = bytes[3];
  if (flags & kFlagLength16) {
    if (n == 4) {
      shape.need = 5;
      return shape;
    }
    shape.header = 5;
    shape.length = (std::size_t{bytes[3]} << 8) | bytes[4];
  }
  shape.checksum = flags & kFlagChecksum;
  shape.total = shape.header + 4 + shape.length + (shape.checksum ? 1 : 0);
  if (n < shape.total) shape.need = shape.total;
  return shape;
}

GaiaPacket packet_of(std::span<const std::uint8_t> bytes, const FrameShape& shape) {
  GaiaPacket packet;
  packet.vendor = static_cast<std::uint16_t>((bytes[shape.header] << 8) | bytes[shape.header + 1]);
  packet.command = static_cast<std::uint16_t>((bytes[shape.header + 2] << 8) | bytes[shape.header + 3]);
  const auto payload = bytes.subspan(shape.header + 4, shape.length);
  packet.payload.assign(payload.begin(), payload.end());
  return packet;
}

}  // namespace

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
    const std::size_t at_hand = bytes.size() - pos;
    const FrameShape shape = at_hand < 4 ? FrameShape{.need = 4} : frame_shape(bytes.data() + pos, at_hand);
    if (shape.need) {
      // A partial frame waits for more bytes; its announced length is at most one
      // maximum frame, so what is kept stays bounded.
      buffer.offset_ = pos;
      return std::nullopt;
    }
    if (shape.checksum) {
      // The XOR of the frame's bytes before its checksum, from the running XOR at both
      // ends: one step however long the frame, so that a stream of damaged candidates
      // costs time linear in its length.
      const std::size_t at = pos + shape.total - 1;
      if ((running_xor[at] ^ running_xor[pos]) != bytes[at]) {
        ++pos;  // damage costs exactly its start byte
        continue;
      }
    }
    buffer.offset_ = pos + shape.total;
    return packet_of(std::span<const std::uint8_t>(bytes).subspan(pos), shape);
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
