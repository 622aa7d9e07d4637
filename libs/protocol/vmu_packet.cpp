// VMU packet codec shared by the headset and dongle updates.
#include "protocol/vmu_packet.h"

#include <cstdio>
#include <cstdlib>

#include "core/byte_order.h"

namespace tamri::protocol {

// Converts VMU packets to and from bytes and builds the packets the updates send. The builders
// only fill in an opcode and payload; the length is derived here, when the packet is encoded, so
// it cannot disagree with the payload. A payload of 300 bytes gets the length bytes 01 2C, and
// parse_vmu_packet reads them back in the same order.
std::vector<std::uint8_t> encode_vmu_packet(const VmuPacket& packet) {
  const std::size_t n = packet.payload.size();
  if (n > kMaxVmuPayload) {
    // Every caller bounds its payloads far below this; reaching it is a bug, not input.
    std::fputs("VMU payload exceeds u16\n", stderr);
    std::abort();
  }
  std::vector<std::uint8_t> out;
  out.reserve(3 + n);
  out.push_back(packet.opcode);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

expected<VmuPacket, DecodeError> parse_vmu_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return unexpected(DecodeError::too_short(3, bytes.size()));
  const std::size_t length = read_be16(bytes, 1);
  // The declared length is checked before copying: 04 00 02 AA needs five bytes and is too short.
  if (bytes.size() < 3 + length) return unexpected(DecodeError::too_short(3 + length, bytes.size()));
  return VmuPacket{bytes[0], {bytes.begin() + 3, bytes.begin() + 3 + static_cast<std::ptrdiff_t>(length)}};
}

VmuPacket vmu_request(std::uint8_t opcode) { return {opcode, {}}; }

// The last flag comes before the image bytes, so the largest slice of 65531 makes a 65532-byte
// payload and a 65535-byte packet.
VmuPacket encode_data_packet(bool last, std::span<const std::uint8_t> image_bytes) {
  VmuPacket packet{vmu::DATA, {}};
  packet.payload.reserve(1 + image_bytes.size());
  packet.payload.push_back(last ? 1 : 0);
  packet.payload.insert(packet.payload.end(), image_bytes.begin(), image_bytes.end());
  return packet;
}

VmuPacket encode_transfer_complete_res(std::uint8_t value) { return {vmu::TRANSFER_COMPLETE_RES, {value}}; }
VmuPacket encode_in_progress_res(std::uint8_t value) { return {vmu::IN_PROGRESS_RES, {value}}; }
VmuPacket encode_commit_cfm(std::uint8_t value) { return {vmu::COMMIT_CFM, {value}}; }

// High byte first, as the warning arrived: 0x0081 becomes 00 81.
VmuPacket encode_vmu_error_ack(std::uint16_t code) {
  return {vmu::ERROR_WARN_RES, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}};
}

// Byte order is the reverse of the length field: 0x12345678 becomes 78 56 34 12.
VmuPacket encode_sync_req(std::uint32_t file_id) {
  return {vmu::SYNC_REQ,
          {static_cast<std::uint8_t>(file_id), static_cast<std::uint8_t>(file_id >> 8),
           static_cast<std::uint8_t>(file_id >> 16), static_cast<std::uint8_t>(file_id >> 24)}};
}

}  // namespace tamri::protocol
