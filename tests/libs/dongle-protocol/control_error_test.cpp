/*
 * Checks how the result and reason numbers of a dongle command become an error code and a detail
 * text. An immediate response goes through control_error_code, which may also read a STATUS
 * record, while a later completion goes through completion_error_code, which gets only a
 * microphone flag. The tables pin which of these inputs wins when several apply.
 */
#include "dongle-protocol/control_error.h"

#include <gtest/gtest.h>

namespace tamri::dongle_protocol {
namespace {

// The first word says which parts of the record are valid, the second holds the activity bits. Bit
// 11 therefore means different things in the two words.
const StatusActivity kCall{1U << 11, 1U << 2};
const StatusActivity kMicInUse{1U << 13, 1U << 11};
const StatusActivity kCallAndMic{(1U << 11) | (1U << 13), (1U << 12) | (1U << 11)};
// Everything is valid and nothing is active, so the record decides nothing and the result number
// does: 19 stays "dongle_busy".
const StatusActivity kQuiet{0xFFFFFFFF, 0};

TEST(ControlErrorTexts, NumbersAreTwoLowerCaseHexDigits) {
  EXPECT_EQ(hex_byte(0x0a), "0x0a");
  EXPECT_EQ(hex_byte(0xFF), "0xff");
  EXPECT_EQ(status_detail(0x10, 0x13, 0x06), "opcode 0x10 result 0x13 reason 0x06");
  // Quotes and the newline inside the detail must come out escaped, which keeps the text on one
  // line.
  EXPECT_EQ(to_debug_string(ControlError{control_code::dongle_busy, "another \"command\"\n"}),
            "ControlError { code: \"dongle_busy\", detail: \"another \\\"command\\\"\\n\" }");
}

TEST(ControlErrorCode, Table) {
  struct Case {
    std::uint8_t result, reason;
    std::optional<StatusActivity> status;
    std::string_view code;
  };
  // Rows with a reason of their own use result 1, so the reason alone picks the code. Where
  // neither number is known, as in 1/12 or 0x21/8, the code falls back to "dongle_rejected".
  const Case cases[] = {
      {25, 0, std::nullopt, "dongle_call_active"},
      {1, 4, std::nullopt, "dongle_call_active"},
      {19, 6, std::nullopt, "dongle_busy"},  // result 19 before the reasons
      {1, 1, std::nullopt, "dongle_transport_fixed"},
      {1, 2, std::nullopt, "dongle_no_headset"},
      {1, 3, std::nullopt, "dongle_headset_unsupported"},
      {1, 5, std::nullopt, "dongle_broadcast_active"},
      {1, 6, std::nullopt, "dongle_busy"},
      {1, 7, std::nullopt, "dongle_updating"},
      {1, 9, std::nullopt, "dongle_superseded"},
      {1, 10, std::nullopt, "dongle_superseded"},
      {23, 0, std::nullopt, "dongle_timeout"},
      {1, 11, std::nullopt, "dongle_timeout"},
      {20, 8, std::nullopt, "dongle_not_ready"},  // reason 8 has no row of its own
      {18, 0, std::nullopt, "dongle_unsupported"},
      {1, 12, std::nullopt, "dongle_rejected"},
      {0x21, 8, std::nullopt, "dongle_rejected"},
      // The STATUS record speaks first for results 19, 20, 25 and reason 4.
      {19, 0, kCall, "dongle_call_active"},
      {20, 0, kMicInUse, "dongle_mic_active"},
      {25, 0, kMicInUse, "dongle_mic_active"},
      {1, 4, kCallAndMic, "dongle_call_active"},
      {19, 0, kQuiet, "dongle_busy"},
      {18, 0, kCall, "dongle_unsupported"},  // other results ignore the record
  };
  for (const auto& c : cases) {
    const auto e = control_error_code(0x10, c.result, c.reason, c.status);
    EXPECT_EQ(e.code, c.code) << int(c.result) << "/" << int(c.reason);
    // The detail repeats the raw numbers whatever code was chosen, even when the STATUS record
    // decided it.
    EXPECT_EQ(e.detail, status_detail(0x10, c.result, c.reason));
  }
}

TEST(CompletionErrorCode, Table) {
  struct Case {
    std::uint8_t result, reason;
    bool mic;
    std::string_view code;
  };
  // The flag matters for result 25 and reason 4 only: 19 and 20 keep their own codes even with it
  // set.
  const Case cases[] = {
      {25, 0, false, "dongle_call_active"}, {25, 0, true, "dongle_mic_active"},  {1, 4, true, "dongle_mic_active"},
      {1, 4, false, "dongle_call_active"},  {19, 0, true, "dongle_busy"},        {20, 0, true, "dongle_not_ready"},
      {3, 1, false, "dongle_transport_fixed"}, {1, 9, false, "dongle_superseded"}, {23, 0, false, "dongle_timeout"},
      {18, 0, false, "dongle_unsupported"}, {0x21, 8, false, "dongle_rejected"},
  };
  for (const auto& c : cases) {
    const auto e = completion_error_code(0x11, c.result, c.reason, c.mic);
    EXPECT_EQ(e.code, c.code) << int(c.result) << "/" << int(c.reason);
    EXPECT_EQ(e.detail, status_detail(0x11, c.result, c.reason));
  }
}

TEST(CompletionErrorCode, ResponseAndCompletionDifferDuringACall) {
  // 0x13 is 19. The same numbers during the same call give two codes, because the flag is false in
  // a call and a completion has no other hint of it.
  EXPECT_EQ(control_error_code(0x10, 0x13, 0, kCall).code, "dongle_call_active");
  EXPECT_EQ(completion_error_code(0x10, 0x13, 0, microphone_flag(kCall)).code, "dongle_busy");
}

TEST(MicrophoneFlag, MicInUseWithoutACall) {
  EXPECT_FALSE(microphone_flag(std::nullopt));
  EXPECT_TRUE(microphone_flag(kMicInUse));
  // A call takes precedence over the microphone bit.
  EXPECT_FALSE(microphone_flag(kCallAndMic));
  EXPECT_FALSE(microphone_flag(StatusActivity{1U << 11, 1U << 11}));  // bit 13 not valid
}

}  // namespace
}  // namespace tamri::dongle_protocol
