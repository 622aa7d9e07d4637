// Update-collection report framing; every length is checked before it is read.
#include "dongle-dfu/hid_report.h"

#include <algorithm>

#include "core/byte_order.h"

namespace tamri::dongle_dfu {

expected<std::array<std::uint8_t, kOutputReportBytes>, UpgradeFailure> encode_vmu_output_report(
    const VmuPacket& packet) {
  // Checked before encoding, so an oversized payload never reaches the packet encoder.
  if (packet.payload.size() + 3 > kMaxOutputPdu)
    return unexpected(UpgradeFailure{failure::Protocol{"pdu_too_long"}});
  const auto pdu = protocol::encode_vmu_packet(packet);
  std::array<std::uint8_t, kOutputReportBytes> report{};
  report[0] = kOutputReportId;
  // The check above keeps the size within one byte, and 2 + 253 fills the 255-byte report exactly.
  report[1] = static_cast<std::uint8_t>(pdu.size());
  std::copy(pdu.begin(), pdu.end(), report.begin() + 2);
  return report;
}

std::array<std::uint8_t, kFeatureReportBytes> encode_feature_request(FeatureRequest request) {
  // Data byte 0 of every request is 1; the request follows it.
  std::array<std::uint8_t, kFeatureReportBytes> report{};
  report[0] = kFeatureReportId;
  report[1] = 0x01;
  report[2] = static_cast<std::uint8_t>(request);
  return report;
}

expected<VmuPacket, UpgradeFailure> parse_vmu_input_report(std::span<const std::uint8_t> report) {
  const auto malformed = unexpected(UpgradeFailure{failure::Protocol{"malformed_packet"}});
  if (report.size() < 2 || report[0] != kInputReportId) return malformed;
  const std::size_t n = report[1];
  // n counts the bytes after the id and n itself: 3 for the opcode and 16-bit length, then at most
  // 8 of payload. A report longer than n + 2 is accepted and its tail ignored.
  if (n <= 2 || n >= 12 || report.size() < n + 2) return malformed;
  const std::size_t length = read_be16(report, 3);
  // The two lengths must agree, which also keeps the copy below inside the report. For
  // [6][5][op][0][2][a][b], n is 5 and length is 2, so 5 == 2 + 3 holds.
  if (n != length + 3) return malformed;
  return VmuPacket{report[2], {report.begin() + 5, report.begin() + 5 + static_cast<std::ptrdiff_t>(length)}};
}

expected<std::vector<std::uint8_t>, StatusReportError> parse_status_report(
    std::span<const std::uint8_t> report) {
  using Kind = StatusReportError::Kind;
  if (report.empty()) return unexpected(StatusReportError{Kind::ReportId, 0});
  if (report[0] != kInputReportId) return unexpected(StatusReportError{Kind::ReportId, report[0]});
  if (report.size() < 2) return unexpected(StatusReportError{Kind::Length, 0});
  const std::size_t n = report[1];
  // Unlike the packet parser, this accepts n from 0 to 2; n = 0 gives empty content, which
  // status_input reads as status 1.
  if (n >= 12 || report.size() < n + 2)
    return unexpected(StatusReportError{Kind::Length, static_cast<std::uint8_t>(n)});
  return std::vector<std::uint8_t>(report.begin() + 2, report.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

input::Status status_input(std::span<const std::uint8_t> content) {
  if (content.empty()) return {1, 0};
  // The raw byte is kept beside the clamped one, so a first byte of 7 gives {3, 7} and a failure
  // can still report the 7.
  return {std::min<std::uint8_t>(content[0], 3), content[0]};
}

}  // namespace tamri::dongle_dfu
