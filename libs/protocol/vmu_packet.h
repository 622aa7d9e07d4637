// VMU packets, the unit of both firmware updates (headset over GAIA, dongle over HID):
// [opcode][payload length u16 big-endian][payload].
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/expected.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

// Opcodes as both updates name them.
namespace vmu {
inline constexpr std::uint8_t START_REQ = 1;
inline constexpr std::uint8_t START_CFM = 2;
inline constexpr std::uint8_t DATA_BYTES_REQ = 3;
inline constexpr std::uint8_t DATA = 4;
inline constexpr std::uint8_t ABORT_REQ = 7;
inline constexpr std::uint8_t ABORT_CFM = 8;
inline constexpr std::uint8_t TRANSFER_COMPLETE_IND = 11;
inline constexpr std::uint8_t TRANSFER_COMPLETE_RES = 12;
inline constexpr std::uint8_t IN_PROGRESS_RES = 14;
inline constexpr std::uint8_t COMMIT_REQ = 15;
inline constexpr std::uint8_t COMMIT_CFM = 16;
inline constexpr std::uint8_t ERROR_WARN_IND = 17;
inline constexpr std::uint8_t COMPLETE_IND = 18;
inline constexpr std::uint8_t SYNC_REQ = 19;
inline constexpr std::uint8_t SYNC_CFM = 20;
inline constexpr std::uint8_t START_DATA_REQ = 21;
inline constexpr std::uint8_t IS_VALIDATION_DONE_REQ = 22;
inline constexpr std::uint8_t IS_VALIDATION_DONE_CFM = 23;
inline constexpr std::uint8_t VERSION_REQ = 25;
inline constexpr std::uint8_t VERSION_CFM = 26;
inline constexpr std::uint8_t VERSION_EXTRA_REQ = 27;
inline constexpr std::uint8_t VERSION_EXTRA_CFM = 28;
inline constexpr std::uint8_t ERROR_WARN_RES = 31;
inline constexpr std::uint8_t COMPLETE_IND_ALT = 37;
}  // namespace vmu

// Largest payload the 16-bit length field can carry.
inline constexpr std::size_t kMaxVmuPayload = 0xFFFF;

struct VmuPacket {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const VmuPacket&, const VmuPacket&) = default;
};

// The wire form. A payload over kMaxVmuPayload is a programming error (the process
// stops with "VMU payload exceeds u16"); no packet built in the program comes near it.
std::vector<std::uint8_t> encode_vmu_packet(const VmuPacket& packet);

// Opcode, length and payload from the front of `bytes`; bytes after the payload are ignored.
expected<VmuPacket, DecodeError> parse_vmu_packet(std::span<const std::uint8_t> bytes);

// Builders shared by both updates.
VmuPacket vmu_request(std::uint8_t opcode);  // a request without payload
VmuPacket encode_data_packet(bool last, std::span<const std::uint8_t> image_bytes);
VmuPacket encode_transfer_complete_res(std::uint8_t value);
VmuPacket encode_in_progress_res(std::uint8_t value);
VmuPacket encode_commit_cfm(std::uint8_t value);
VmuPacket encode_vmu_error_ack(std::uint16_t code);
// Headset form: the file identifier least significant byte first.
VmuPacket encode_sync_req(std::uint32_t file_id);

}  // namespace tamri::protocol
