// Session value types: error texts and codes, status JSON, options by route.
#include <gtest/gtest.h>

#include "session/session_error.h"
#include "session/session_options.h"
#include "session/session_status.h"

namespace tamri::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each row builds an error through its factory and pins three views of it: the readable text, the
// stable code and the optional detail. Errors made from a caller's string repeat it in both text
// and detail, so "oops" gives "internal error: oops" with detail "oops".
TEST(SessionError, TextsCodesAndDetails) {
  struct Case {
    SessionError error;
    const char* text;
    const char* code;
    // nullopt means the error carries no detail at all, which compares unequal to an empty string.
    std::optional<std::string> detail;
  };
  // A rejection takes its reason from the payload: 0x05 reads as invalid_parameter, while 0x09 and
  // an empty payload both fall back to "other", so a reply without a reason byte still yields a
  // detail.
  const Case cases[] = {
      {SessionError::not_connected(), "no device session", "not_connected", std::nullopt},
      {SessionError::session_not_ready(), "the device session is not ready", "session_not_ready", std::nullopt},
      {SessionError::device_busy(), "the device is busy (firmware update in progress)", "device_busy", std::nullopt},
      {SessionError::link_lost(), "the Bluetooth link was lost", "link_lost", std::nullopt},
      {SessionError::link_unstable(), "the link keeps dropping", "link_unstable", std::nullopt},
      {SessionError::timeout(), "the device did not answer in time", "timeout", std::nullopt},
      {SessionError::rejected_by_payload(Bytes{0x05}), "the device rejected the command (invalid_parameter)",
       "command_rejected", "invalid_parameter"},
      {SessionError::rejected_by_payload(Bytes{0x09}), "the device rejected the command (other)", "command_rejected",
       "other"},
      {SessionError::rejected_by_payload(Bytes{}), "the device rejected the command (other)", "command_rejected",
       "other"},
      {SessionError::feature_not_supported(), "not supported by this headset or firmware", "feature_not_supported",
       std::nullopt},
      {SessionError::firmware_update_required(), "the headset firmware must be updated first",
       "firmware_update_required", std::nullopt},
      {SessionError::superseded(), "superseded by a newer value", "superseded", std::nullopt},
      {SessionError::handshake_failed(), "the headset did not complete the connection handshake",
       "handshake_failed", std::nullopt},
      {SessionError::invalid_argument("no EQ gains given"), "invalid argument: no EQ gains given",
       "invalid_argument", "no EQ gains given"},
      {SessionError::protocol_error("bad reply"), "protocol error: bad reply", "protocol_error", "bad reply"},
      {SessionError::internal("oops"), "internal error: oops", "internal", "oops"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed text
  // tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(command_code(c.error), c.code) << c.text;
    EXPECT_EQ(command_detail(c.error), c.detail) << c.text;
  }
}

// The dumped string is compared whole, so key order counts, and so does the absence of reason and
// expected for states other than lost.
TEST(SessionStatus, JsonKeys) {
  EXPECT_EQ(session_status_json({3, "00:11:22:33:44:55", SessionState::ready()}).dump(),
            R"({"sessionId":3,"deviceId":"00:11:22:33:44:55","state":"ready"})");
  // Only the reason is passed to lost() here, and expected still appears, as false.
  EXPECT_EQ(session_status_json({4, "x", SessionState::lost(lost_reason::kUnresponsive)}).dump(),
            R"({"sessionId":4,"deviceId":"x","state":"lost","reason":"unresponsive","expected":false})");
  EXPECT_EQ(session_status_json({5, "x", SessionState::reconnecting()}).dump(),
            R"({"sessionId":5,"deviceId":"x","state":"reconnecting"})");
}

// A default-constructed state is already handshaking. Closed and lost are final; reconnecting is
// not, since the session may still recover.
TEST(SessionStatus, StateTexts) {
  EXPECT_EQ(state_text(SessionState{}), "handshaking");
  EXPECT_EQ(debug_text(SessionState::leased()), "Leased");
  EXPECT_EQ(debug_text(SessionState::lost("link_closed")), R"(Lost { reason: "link_closed", expected: false })");
  EXPECT_TRUE(SessionState::closed().is_final());
  EXPECT_TRUE(SessionState::lost("internal").is_final());
  EXPECT_FALSE(SessionState::reconnecting().is_final());
}

TEST(SessionOptions, ByRoute) {
  using std::chrono::seconds;
  // The hex digits of the address may mix upper and lower case.
  const auto dongle = session_options_for_route("dongle:AA:bb:CC:dd:EE:0f");
  EXPECT_TRUE(dongle.via_dongle);
  EXPECT_EQ(dongle.write_timeout, seconds(22));
  EXPECT_EQ(dongle.reconnect_budget, seconds(30));
  EXPECT_EQ(dongle.reconnect_pause, seconds(3));
  EXPECT_EQ(dongle.reconnect_attempts, 6u);
  EXPECT_EQ(dongle.request_timeout, seconds(10));

  // Starting from the defaults and changing five fields shows that the route alters nothing else;
  // the 10 s request timeout above is therefore the default too.
  SessionOptions expected_dongle;
  expected_dongle.write_timeout = seconds(22);
  expected_dongle.reconnect_budget = seconds(30);
  expected_dongle.reconnect_pause = seconds(3);
  expected_dongle.reconnect_attempts = 6;
  expected_dongle.via_dongle = true;
  EXPECT_EQ(dongle, expected_dongle);

  // Near misses that must get plain defaults: five octets, no address, a capital D in the prefix,
  // no prefix, a trailing colon, dashes as separators, a non-hex digit and an empty id.
  for (const char* id : {"dongle:AA:BB:CC:DD:EE", "dongle:", "Dongle:AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF",
                         "dongle:AA:BB:CC:DD:EE:FF:", "dongle:AA-BB-CC-DD-EE-FF", "dongle:GG:BB:CC:DD:EE:FF", ""}) {
    EXPECT_EQ(session_options_for_route(id), SessionOptions{}) << id;
  }
  // The comparisons above are relative to the defaults and would follow a change in them, so a few
  // default values are pinned here directly.
  const SessionOptions d;
  EXPECT_EQ(d.post_reboot_window, seconds(240));
  EXPECT_EQ(d.max_in_flight, 4u);
  EXPECT_FALSE(d.request_protocol_v4);
}

}  // namespace
}  // namespace tamri::session
