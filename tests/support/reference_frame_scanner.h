// The frame scanner written the plain way, straight from its rules: find the next start
// byte, read the frame there, and on a bad checksum drop that one byte and try again.
// Every candidate is read afresh, so it is slow on hostile input; the tests and the fuzz
// target compare the program's scanner with it on inputs small enough for that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/frame.h"
#include "protocol/gaia.h"

namespace tamri::test {

// The frame's bytes as its rules give them, not the program's names for them: the start
// byte, and the flags' bit 0 (a checksum follows) and bit 1 (a two-byte length).
inline constexpr std::uint8_t kReferenceFrameStart = 0xFF;
inline constexpr std::uint8_t kReferenceFlagChecksum = 0x01;
inline constexpr std::uint8_t kReferenceFlagLength16 = 0x02;

// What the bytes from a start byte on hold: a whole frame (its packet and its length,
// checksum included), a frame not whole yet, or a damaged one (its checksum is wrong).
struct FrameAtStart {
  enum class Kind : std::uint8_t { Whole, Partial, Damaged };
  Kind kind = Kind::Partial;
  protocol::GaiaPacket packet;
  std::size_t length = 0;
};

// Reads the frame whose start byte is `bytes[0]`: start, version (not examined), flags,
// an 8-bit length (16-bit, high byte first, with the wide-length flag), vendor and
// command (high byte first), the payload, and with the checksum flag the XOR of every
// byte before it.
inline FrameAtStart read_frame_at_start(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return {};
  const bool wide = (bytes[2] & kReferenceFlagLength16) != 0;
  const bool checksum = (bytes[2] & kReferenceFlagChecksum) != 0;
  const std::size_t header = wide ? 5 : 4;
  if (bytes.size() < header) return {};
  const std::size_t payload = wide ? (std::size_t{bytes[3]} << 8 | bytes[4]) : bytes[3];
  const std::size_t length = header + 4 + payload + (checksum ? 1 : 0);
  if (bytes.size() < length) return {};
  if (checksum) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < length; ++i) x ^= bytes[i];
    if (x != bytes[length - 1]) return {.kind = FrameAtStart::Kind::Damaged};
  }
  FrameAtStart frame{.kind = FrameAtStart::Kind::Whole};
  frame.packet.vendor = static_cast<std::uint16_t>(bytes[header] << 8 | bytes[header + 1]);
  frame.packet.command = static_cast<std::uint16_t>(bytes[header + 2] << 8 | bytes[header + 3]);
  frame.packet.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header + 4),
                              bytes.begin() + static_cast<std::ptrdiff_t>(header + 4 + payload));
  frame.length = length;
  return frame;
}

class ReferenceFrameScanner {
 public:
  void append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

  std::optional<protocol::GaiaPacket> scan() {
    const std::size_t at_start = buffer_.size();
    for (;;) {
      if (buffer_.empty()) return std::nullopt;
      const auto start = std::find(buffer_.begin(), buffer_.end(), kReferenceFrameStart);
      if (start == buffer_.end()) {
        // The program also drops start-less bytes once what it held at the call passes
        // its bound.
        if (at_start > protocol::kScanBufferLimit) buffer_.clear();
        return std::nullopt;
      }
      buffer_.erase(buffer_.begin(), start);
      auto frame = read_frame_at_start(buffer_);
      if (frame.kind == FrameAtStart::Kind::Whole) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frame.length));
        return std::move(frame.packet);
      }
      if (frame.kind == FrameAtStart::Kind::Partial) return std::nullopt;
      buffer_.erase(buffer_.begin());
    }
  }

  // The bytes not yet taken.
  const std::vector<std::uint8_t>& pending() const { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tamri::test
