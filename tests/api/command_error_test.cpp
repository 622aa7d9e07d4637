// Command errors: the warning record, the JSON form and the conversion tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/command_error.h"
#include "dongle-protocol/dongle_id.h"
#include "support/capture_sink.h"

namespace tamri::api {
namespace {

using session::RejectReason;
using session::SessionError;
using transport::TransportError;

// Logging is part of building the error, so nothing has to be sent or returned before the record
// exists.
TEST(CommandError, BuildingOneLogsTheWarning) {
  test::ScopedCapture capture;
  auto a = log_command_failure("pair", "device_not_discovered");
  auto b = log_command_failure("eq_set_gains", "invalid_argument", std::string("gains[2]: \"x\" is not a number"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "tamri_app_lib::api");
  EXPECT_EQ(records[0].message, "command failed");
  EXPECT_EQ(records[0].field("command"), "pair");
  EXPECT_EQ(records[0].field("code"), "device_not_discovered");
  // The detail is logged in a form that tells absent from present: None when there is none,
  // otherwise Some(...) around the quoted text, with inner quotes escaped.
  EXPECT_EQ(records[0].field("detail"), "None");
  EXPECT_EQ(records[1].field("detail"), R"(Some("gains[2]: \"x\" is not a number"))");
}

// Compared as text and not as parsed JSON, because the order of the members matters too; an absent
// detail is written as null and not left out.
TEST(CommandError, SerialisesBothMembersInOrder) {
  test::ScopedCapture capture;
  EXPECT_EQ(json::dump(serialize_command_error(log_command_failure("abort", "no_upgrade_running"))),
            R"({"code":"no_upgrade_running","detail":null})");
  EXPECT_EQ(json::dump(serialize_command_error(log_command_failure("x", "internal", std::string("no settings file")))),
            R"({"code":"internal","detail":"no settings file"})");
}

// The capture passes errors only, so the warning is dropped, but the caller must still get a
// complete error value.
TEST(CommandError, StillBuiltWhenTheFilterPassesOnlyErrors) {
  test::ScopedCapture capture(logging::Level::Error);
  auto e = api_error_code("connect", SessionError::timeout());
  EXPECT_EQ(e.code(), "timeout");
  EXPECT_TRUE(capture.records().empty());
}

// Checks three views of each session error: the code the page receives, the detail beside it and
// the display text.
TEST(CommandError, SessionTable) {
  test::ScopedCapture capture;
  struct Case {
    SessionError error;
    std::string code;
    std::optional<std::string> detail;
    std::string display;
  };
  // The detail is set only where the error carries something of its own. Both rejections share the
  // code command_rejected and put the reason's name in the detail, while an invalid argument
  // carries its bare text: "T" here, though the display text reads "invalid argument: T".
  const std::vector<Case> cases = {
      {SessionError::not_connected(), "not_connected", std::nullopt, "no device session"},
      {SessionError::session_not_ready(), "session_not_ready", std::nullopt, "the device session is not ready"},
      {SessionError::device_busy(), "device_busy", std::nullopt, "the device is busy (firmware update in progress)"},
      {SessionError::link_lost(), "link_lost", std::nullopt, "the Bluetooth link was lost"},
      {SessionError::link_unstable(), "link_unstable", std::nullopt, "the link keeps dropping"},
      {SessionError::timeout(), "timeout", std::nullopt, "the device did not answer in time"},
      {SessionError::rejected(RejectReason::InProgress), "command_rejected", "in_progress",
       "the device rejected the command (in_progress)"},
      {SessionError::rejected(RejectReason::FeatureNotSupported), "command_rejected", "feature_not_supported",
       "the device rejected the command (feature_not_supported)"},
      {SessionError::feature_not_supported(), "feature_not_supported", std::nullopt,
       "not supported by this headset or firmware"},
      {SessionError::firmware_update_required(), "firmware_update_required", std::nullopt,
       "the headset firmware must be updated first"},
      {SessionError::superseded(), "superseded", std::nullopt, "superseded by a newer value"},
      {SessionError::handshake_failed(), "handshake_failed", std::nullopt,
       "the headset did not complete the connection handshake"},
      {SessionError::invalid_argument("T"), "invalid_argument", "T", "invalid argument: T"},
      {SessionError::protocol_error("short reply"), "protocol_error", "short reply", "protocol error: short reply"},
      {SessionError::internal("T"), "internal", "T", "internal error: T"},
  };
  // The same error value goes through both conversions, so a change to one text cannot pass
  // unnoticed behind the other.
  for (const auto& c : cases) {
    const auto e = api_error_code("cmd", c.error);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.detail(), c.detail) << c.code;
    EXPECT_EQ(session::to_string(c.error), c.display);
  }
  // Through the display conversion the detail is the display text, not the bare text.
  EXPECT_EQ(command_error_from_session("start_upgrade", "negotiation_failed", SessionError::internal("T")).detail(),
            "internal error: T");
}

// The reason comes from the first byte: 0x05 gives invalid_parameter whatever follows it. Bytes
// without a reason of their own, such as 0x08, and an empty payload both become "other" and not a
// failure.
TEST(CommandError, RejectReasonFromStatusByte) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{0x00}, "feature_not_supported"}, {{0x05, 0xFF}, "invalid_parameter"}, {{0x07}, "in_progress"},
      {{0x08}, "other"},                 {{0x09}, "other"},                   {{}, "other"},
  };
  for (const auto& [payload, name] : cases)
    EXPECT_EQ(protocol::reject_reason_name(protocol::reject_reason_from_status(payload).reason), name);
}

// A value replaced by a newer one is no failure to the page, so device_command_result turns
// superseded into success without a record. The direct conversion, api_error_code, makes no such
// exception.
TEST(CommandError, SupersededAnswersNullAndLogsNothing) {
  test::ScopedCapture capture;
  EXPECT_TRUE(device_command_result("eq_set_gains", unexpected(SessionError::superseded())).has_value());
  EXPECT_TRUE(device_command_result("eq_set_gains", {}).has_value());
  EXPECT_TRUE(capture.records().empty());
  auto failed = device_command_result("multipoint_set", unexpected(SessionError::link_lost()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "link_lost");
  EXPECT_EQ(api_error_code("get_device_snapshot", SessionError::superseded()).code(), "superseded");
  // One record for the lost link and one for the superseded error converted directly; the two
  // successful results above were checked to add none.
  EXPECT_EQ(capture.records().size(), 2u);
}

// Unlike the session table, the detail here is always the display text, prefix included. A
// disconnection takes the code link_lost, the one a session's lost link has, and a refusal brings
// its own code: dongle_busy, with "D" as the text after "refused: ".
TEST(CommandError, TransportTable) {
  test::ScopedCapture capture;
  struct Case {
    TransportError error;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {TransportError::connect_failed("T"), "connect_failed", "connect failed: T"},
      {TransportError::device_unreachable("T"), "device_unreachable", "device unreachable: T"},
      {TransportError::send_failed("T"), "send_failed", "send failed: T"},
      {TransportError::disconnected("T"), "link_lost", "disconnected: T"},
      {TransportError::transport("T"), "transport_error", "transport error: T"},
      {TransportError::refused({"dongle_busy", "D"}), "dongle_busy", "refused: D"},
  };
  for (const auto& c : cases) {
    const auto e = transport_error_code("connect", c.error);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.detail(), c.detail);
    // The detail and the transport's own display text have to stay identical.
    EXPECT_EQ(transport::transport_error_text(c.error), c.detail);
  }
}

// Follows a build error along its whole way to the page: first into a session error of kind
// InvalidArgument, then through device_command_result into the code invalid_argument with the text
// as detail.
TEST(CommandError, BuildErrorsBecomeInvalidArgumentTexts) {
  test::ScopedCapture capture;
  using protocol::CommandBuildError;
  // Gains are written in plain decimals, never with an exponent, and with no more digits than the
  // float needs: 1e20 gives a 1 with twenty zeros, 1.5e-7 gives 0.00000015 and 546.2 stays 546.2.
  // NaN and infinity have words of their own. The broadcast id 0x1000000 is the first value that
  // needs a 25th bit.
  const std::vector<std::pair<CommandBuildError, std::string>> cases = {
      {CommandBuildError::broadcast_code_empty(), "broadcast code is empty"},
      {CommandBuildError::broadcast_code_too_long(17), "broadcast code is 17 UTF-8 bytes, max 16"},
      {CommandBuildError::broadcast_id_too_wide(0x1000000), "broadcast id 0x1000000 does not fit in 24 bits"},
      {CommandBuildError::name_prefix_too_long(21, 20), "name prefix is 21 UTF-8 bytes, max 20"},
      {CommandBuildError::no_eq_gains(), "no EQ gains given"},
      {CommandBuildError::eq_band_range(250, 256), "EQ band range 250..=256 is invalid"},
      {CommandBuildError::eq_gain_out_of_range(600.0f), "EQ gain 600 dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(546.2f), "EQ gain 546.2 dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(1e20f), "EQ gain 100000000000000000000 dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(-0.008f), "EQ gain -0.008 dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(1.5e-7f), "EQ gain 0.00000015 dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(-546.125f), "EQ gain -546.125 dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(std::numeric_limits<float>::quiet_NaN()),
       "EQ gain NaN dB is out of range"},
      {CommandBuildError::eq_gain_out_of_range(-std::numeric_limits<float>::infinity()),
       "EQ gain -inf dB is out of range"},
  };
  for (const auto& [error, text] : cases) {
    const auto session_error = session_invalid_argument(error);
    // The kind is checked before the conversion, so a wrong one shows up here and not only as a
    // wrong code further on.
    EXPECT_EQ(session_error.kind, SessionError::Kind::InvalidArgument);
    auto result = device_command_result("eq_set_gains", unexpected(session_error));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), "invalid_argument");
    EXPECT_EQ(result.error().detail(), text);
  }
}

// These converters leave the code to the caller and supply only the detail, so the same failure
// can be reported under the code that suits each command.
TEST(CommandError, ConversionFamilyKeepsTheCallersCode) {
  test::ScopedCapture capture;
  // Each address byte becomes two upper-case digits, so 0x0C is written as 0C and 0x0F as 0F.
  const auto address = command_error_with_address("dongle_start_upgrade", "upgrade_running",
                                                  dongle_protocol::DongleId{{0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0x0F}});
  EXPECT_EQ(address.code(), "upgrade_running");
  EXPECT_EQ(address.detail(), "AA:BB:0C:DD:EE:0F");
  // Compared with the library's own message, because the wording for an error code differs between
  // platforms.
  EXPECT_EQ(command_error_from_io("crash_logging_set", "settings_save_failed",
                                  std::make_error_code(std::errc::permission_denied))
                .detail(),
            std::make_error_code(std::errc::permission_denied).message());
  // One record for each of the two conversions, so they log in the same way as an error built
  // directly.
  EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace tamri::api
