// Update-collection report framing: output report 5, input report 6 as packet and as status,
// feature report 3.
#include "dongle-dfu/hid_report.h"

#include <gtest/gtest.h>

#include "dfu_text.h"

namespace tamri::dongle_dfu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The PDU is one opcode byte, two length bytes (high byte first) and the payload, so 250 payload
// bytes make the largest PDU accepted, 253.
TEST(DfuHidReport, OutputReportCarriesOnePacketUpTo253Bytes) {
  auto report = encode_vmu_output_report(VmuPacket{4, Bytes(250, 0xAA)});  // PDU of 253
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)[0], 5);
  EXPECT_EQ((*report)[1], 253);
  EXPECT_EQ((*report)[2], 4);
  EXPECT_EQ((*report)[3], 0x00);
  EXPECT_EQ((*report)[4], 250);
  // The payload starts at index 5, after report id, PDU size, opcode and length, so its 250th byte
  // sits at 5 + 249 = 254.
  EXPECT_EQ((*report)[254], 0xAA);

  auto small = encode_vmu_output_report(VmuPacket{19, {0, 0, 0, 1}});
  ASSERT_TRUE(small);
  // PDU size 7 is 3 + 4 payload bytes. The tenth byte lies past the payload and must be zero.
  EXPECT_EQ(Bytes(small->begin(), small->begin() + 10), (Bytes{5, 7, 19, 0, 4, 0, 0, 0, 1, 0}));

  auto too_long = encode_vmu_output_report(VmuPacket{4, Bytes(251)});  // PDU of 254
  ASSERT_FALSE(too_long);
  EXPECT_EQ(test::failure_text(too_long.error()), "Protocol(pdu_too_long)");
  // 70000 is also more than the two length bytes can express (65535 at most).
  EXPECT_FALSE(encode_vmu_output_report(VmuPacket{4, Bytes(70000)}));  // never reaches the encoder
}

// The whole 63-byte report is compared, so a stray non-zero byte after the code fails the test as
// well.
TEST(DfuHidReport, FeatureRequestsCarryTheirCodeAfterTheTag) {
  for (auto [request, code] : {std::pair{FeatureRequest::Status, 0x02}, std::pair{FeatureRequest::Closing, 0x07}}) {
    Bytes expected(63, 0);
    expected[0] = 3;
    expected[1] = 1;
    expected[2] = static_cast<std::uint8_t>(code);
    const auto report = encode_feature_request(request);
    EXPECT_EQ(Bytes(report.begin(), report.end()), expected);
  }
}

TEST(DfuHidReport, InputReportPacket) {
  // Here n is 5: three bytes of opcode and length plus two of payload. The report's meaningful
  // part ends after n + 2 = 7 bytes, and the zeros behind it must not reach the payload.
  auto packet = parse_vmu_input_report(Bytes{6, 5, 17, 0, 2, 0x00, 0x81, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, (VmuPacket{17, {0x00, 0x81}}));
  // The smallest n, 3, means an opcode with an empty payload, which is valid.
  auto empty = parse_vmu_input_report(Bytes{6, 3, 8, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (VmuPacket{8, {}}));
  // The largest n, 11, leaves room for 8 payload bytes.
  auto full = parse_vmu_input_report(Bytes{6, 11, 28, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->payload.size(), 8u);

  // The n of 12 row is otherwise consistent (9 + 3 = 12, and all bytes present), so only the upper
  // limit on n can refuse it.
  const Bytes malformed[] = {
      {},
      {6},
      {5, 3, 8, 0, 0},                                   // wrong report id
      {6, 2, 8, 0},                                      // n below 3
      {6, 12, 28, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},      // n of 12
      {6, 5, 17, 0, 3, 0, 0, 0, 0},                      // n is not length + 3
      {6, 5, 17, 0, 2, 0},                               // shorter than n + 2
  };
  for (const auto& r : malformed) {
    auto parsed = parse_vmu_input_report(r);
    ASSERT_FALSE(parsed) << r.size();
    EXPECT_EQ(test::failure_text(parsed.error()), "Protocol(malformed_packet)");
  }
}

TEST(DfuHidReport, StatusReport) {
  using Kind = StatusReportError::Kind;
  // The second byte counts the status bytes that follow. Bytes after that count are dropped, and a
  // count of 0 is a valid empty status.
  EXPECT_EQ(parse_status_report(Bytes{6, 1, 9, 0, 0}).value(), Bytes{9});
  EXPECT_EQ(parse_status_report(Bytes{6, 0}).value(), Bytes{});
  // An empty report counts as a wrong report id, with 0 standing in for the id that is not there.
  EXPECT_EQ(parse_status_report(Bytes{}).error(), (StatusReportError{Kind::ReportId, 0}));
  EXPECT_EQ(parse_status_report(Bytes{3, 1, 0}).error(), (StatusReportError{Kind::ReportId, 3}));
  // A length error carries the claimed count, or 0 when the report ends before the count byte. In
  // the last row 3 bytes are claimed and 2 are there.
  EXPECT_EQ(parse_status_report(Bytes{6}).error(), (StatusReportError{Kind::Length, 0}));
  EXPECT_EQ(parse_status_report(Bytes{6, 12, 0}).error(), (StatusReportError{Kind::Length, 12}));
  EXPECT_EQ(parse_status_report(Bytes{6, 3, 0, 0}).error(), (StatusReportError{Kind::Length, 3}));

  // No bytes at all map to {1, 0}, and a first byte of 9 to {3, 9}. With {2, 7} the result is {2,
  // 2}: the second byte leaves no trace.
  EXPECT_EQ(status_input(Bytes{}), (input::Status{1, 0}));
  EXPECT_EQ(status_input(Bytes{9}), (input::Status{3, 9}));
  EXPECT_EQ(status_input(Bytes{2, 7}), (input::Status{2, 2}));
}

TEST(DfuHidReport, LinkErrorDebugTexts) {
  EXPECT_EQ(link_error_debug({LinkError::Kind::Io, "HID call panicked"}), "Io(\"HID call panicked\")");
  // The message is quoted in parentheses for Io, while Timeout prints its bare name.
  EXPECT_EQ(link_error_debug({LinkError::Kind::Timeout, {}}), "Timeout");
}

}  // namespace
}  // namespace tamri::dongle_dfu
