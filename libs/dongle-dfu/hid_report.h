// How VMU packets travel in the dongle's update collection: output report 5 carries one
// packet, input report 6 carries one packet or a status answer, and feature report 3
// carries the host's two requests of the collection itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/expected.h"
#include "dongle-dfu/dfu_types.h"

namespace tamri::dongle_dfu {

inline constexpr std::uint8_t kOutputReportId = 5;
inline constexpr std::uint8_t kInputReportId = 6;
inline constexpr std::size_t kOutputReportBytes = 255;  // with the id
inline constexpr std::size_t kMaxOutputPdu = 253;
inline constexpr std::uint8_t kFeatureReportId = 3;
inline constexpr std::size_t kFeatureReportBytes = 63;  // with the id

// The requests feature report 3 carries: a status answer (an input report 6), and the
// notice that the host closes the collection (no answer).
enum class FeatureRequest : std::uint8_t { Status = 0x02, Closing = 0x07 };

// Feature report 3: [3][1][request][zeros].
std::array<std::uint8_t, kFeatureReportBytes> encode_feature_request(FeatureRequest request);

// Output report 5: [5][n][packet][zeros]. A packet longer than 253 bytes: Protocol "pdu_too_long".
expected<std::array<std::uint8_t, kOutputReportBytes>, UpgradeFailure> encode_vmu_output_report(
    const VmuPacket& packet);

// Input report 6 holding one VMU packet; any fault: Protocol "malformed_packet".
expected<VmuPacket, UpgradeFailure> parse_vmu_input_report(std::span<const std::uint8_t> report);

struct StatusReportError {
  enum class Kind : std::uint8_t { ReportId = 1, Length = 2 };
  Kind kind;
  std::uint8_t value;  // ReportId: the first byte (0 for an empty report); Length: n

  friend bool operator==(const StatusReportError&, const StatusReportError&) = default;
};

// Input report 6 as a status answer: its content bytes.
expected<std::vector<std::uint8_t>, StatusReportError> parse_status_report(
    std::span<const std::uint8_t> report);

// The machine input for a status answer's content: status min(first byte, 3), or 1 when empty.
input::Status status_input(std::span<const std::uint8_t> content);

}  // namespace tamri::dongle_dfu
