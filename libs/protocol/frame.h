// The GAIA frame: the wire form of a packet on byte-stream links, its encoder, its
// decoder and the receive-side scanner that cuts packets out of a byte stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

inline constexpr std::uint8_t kFrameStart = 0xFF;
inline constexpr std::uint8_t kFlagChecksum = 0x01;
inline constexpr std::uint8_t kFlagLength16 = 0x02;
inline constexpr std::size_t kMaxFramePayload = 65535;
// Start, version, flags, 16-bit length, vendor, command, payload, checksum.
inline constexpr std::size_t kMaxFrameSize = 5 + 4 + kMaxFramePayload + 1;
// What scan_frame keeps of bytes that hold no start byte before it drops them: a
// silent or hostile peer must not grow a link's receive buffer without limit.
inline constexpr std::size_t kScanBufferLimit = 2 * kMaxFrameSize;

// A payload the frame's 16-bit length field cannot express.
struct FrameTooLong {
  std::size_t payload_size = 0;
  bool operator==(const FrameTooLong&) const = default;
};
std::string to_string(const FrameTooLong& error);

// The frame of a packet; a payload over 65,535 bytes is refused rather than cut.
expected<std::vector<std::uint8_t>, FrameTooLong> encode_frame(const GaiaPacket& packet, bool checksum,
                                                              std::uint8_t version);
// encode_frame with version 1.
expected<std::vector<std::uint8_t>, FrameTooLong> encode_frame_v1(const GaiaPacket& packet, bool checksum);

struct DecodedFrame {
  GaiaPacket packet;
  std::size_t consumed = 0;  // the frame's whole length, checksum included
  bool operator==(const DecodedFrame&) const = default;
};

// Decodes the frame that starts at the first byte; bytes after it are left alone. Not
// whole yet: TooShort with the bytes it needs; no start byte first: BadStartByte; a
// checksum that does not match: ChecksumMismatch.
expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> bytes);

// A link's receive buffer. Bytes come in by append; scan_frame takes whole packets off
// the front by moving an offset, and the taken bytes are dropped at an append once they
// outnumber those still held, so one large read, or a run of small ones, costs time
// linear in its size however many frames, damaged candidates or bytes without a start
// byte it holds. Beside the bytes the buffer keeps their running XOR, from which the
// checksum of any candidate frame is one step.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(std::vector<std::uint8_t> bytes);

  void append(std::span<const std::uint8_t> bytes);
  // The bytes not yet taken.
  std::span<const std::uint8_t> pending() const { return std::span<const std::uint8_t>(bytes_).subspan(offset_); }
  std::size_t size() const { return bytes_.size() - offset_; }
  bool empty() const { return size() == 0; }
  void clear();
  // The bytes not yet taken; the buffer is empty afterwards.
  std::vector<std::uint8_t> take_pending();

 private:
  friend std::optional<GaiaPacket> scan_frame(FrameBuffer& buffer);
  std::vector<std::uint8_t> bytes_;
  // running_xor_[i] is the XOR of bytes_[0..i): one more entry than there are bytes.
  std::vector<std::uint8_t> running_xor_ = {0};
  std::size_t offset_ = 0;
  // Where the search for a start byte goes on: the bytes from offset_ up to here hold
  // none, so bytes without one that arrive in many small reads are searched once.
  std::size_t searched_ = 0;
};

// Takes the next whole packet out of a link's receive buffer, skipping damage; none
// when no whole frame is there yet. Never fails. From the first start byte on, each
// candidate is decoded by decode_frame: a frame is taken, a frame not whole yet waits
// for more bytes, and any other refusal (a checksum that does not match) costs exactly
// the candidate's start byte.
std::optional<GaiaPacket> scan_frame(FrameBuffer& buffer);

// The payload size to use when the peer accepts packets of the given size.
std::uint32_t payload_limit_for_packet(std::uint32_t packet_size);

}  // namespace tamri::protocol
