// The frame scanner written the plain way, straight from its rules: find the next start
// byte, decode there, and on a bad checksum drop that one byte and try again. Every
// candidate is decoded afresh, so it is slow on hostile input; the tests and the fuzz
// target compare the program's scanner with it on inputs small enough for that.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/frame.h"

namespace tamri::test {

class ReferenceFrameScanner {
 public:
  void append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

  std::optional<protocol::GaiaPacket> scan() {
    const std::size_t at_start = buffer_.size();
    for (;;) {
      if (buffer_.empty()) return std::nullopt;
      const auto start = std::find(buffer_.begin(), buffer_.end(), protocol::kFrameStart);
      if (start == buffer_.end()) {
        // The program also drops start-less bytes once what it held at the call passes
        // its bound.
        if (at_start > protocol::kScanBufferLimit) buffer_.clear();
        return std::nullopt;
      }
      buffer_.erase(buffer_.begin(), start);
      auto decoded = protocol::decode_frame(buffer_);
      if (decoded) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(decoded->consumed));
        return std::move(decoded->packet);
      }
      if (decoded.error().kind == protocol::DecodeError::Kind::TooShort) return std::nullopt;
      buffer_.erase(buffer_.begin());
    }
  }

  // The bytes not yet taken.
  const std::vector<std::uint8_t>& pending() const { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tamri::test
