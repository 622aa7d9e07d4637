// How the simulated dongle reads what the host sends it, written from the dongle's side
// of its three collections: the update collection (feature report 3, output report 5),
// the control collection (output report 0x21) and the tunnel collection (output report
// 0x23 and the CTRL requests inside it). Each decoder checks the whole layout (report id,
// length, fixed bytes, field ranges, zero padding) and, where the dongle would not take a
// report, names the broken rule instead; the dongle then does not answer it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/expected.h"

namespace tamri::sim {

using Bytes = std::vector<std::uint8_t>;

// A rule the report broke, e.g. "feature report 3: data byte 0 is not 0x01".
using Refusal = std::string;

// ---- the update collection ----

// Feature report 3: a request code (0x02 status, 0x07 closing).
struct UpdateFeature {
  std::uint8_t code = 0;
};
// Output report 5: one update packet.
struct UpdatePacket {
  std::uint8_t opcode = 0;
  Bytes payload;
};
using UpdateRequest = std::variant<UpdateFeature, UpdatePacket>;

tamri::expected<UpdateRequest, Refusal> decode_update_report(std::span<const std::uint8_t> report);

// ---- the control collection ----

struct ControlRequest {
  std::uint8_t opcode = 0;
  std::uint16_t request_id = 0;
  Bytes payload;
};

// The frame rules of a host request; any opcode passes.
tamri::expected<ControlRequest, Refusal> decode_control_report(std::span<const std::uint8_t> report);
// The payload rules of the opcodes the dongle knows; an unknown opcode passes here (the
// dongle answers it "unsupported").
std::optional<Refusal> check_control_payload(const ControlRequest& request);

// ---- the tunnel collection ----

struct TunnelHostFrame {
  std::uint8_t kind = 0;  // 1 CTRL, 2 DATA
  std::uint8_t sub_kind = 0;
  std::uint32_t id = 0;   // request id or DATA sequence number
  std::uint8_t flags = 0;
  std::uint64_t boot_nonce = 0;
  std::uint32_t link = 0;
  Bytes payload;
};

tamri::expected<TunnelHostFrame, Refusal> decode_tunnel_report(std::span<const std::uint8_t> report);
// The layout of a CTRL request (its payload, and the frame header where a request
// fixes it).
std::optional<Refusal> check_tunnel_ctrl(const TunnelHostFrame& frame);

}  // namespace tamri::sim
