// The headset feature commands through the command table, against the simulated
// headset: the argument checks before any session access, the gate, the exact bytes the
// headset receives, coalescing of quick calls, and the resets' outcome.
#include "commands/connection_fixture.h"
#include "device_commands/device_commands.h"
#include "session/lease.h"
#include "support/eventually.h"

namespace tamri::device_commands::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using tamri::test::scaled;

// Drives the device commands through the dispatcher and compares their replies with what the
// simulated headset received, what the page was told and what was logged. A test shapes the
// simulated profile, calls connect(), which also empties the headset's log, then issues commands
// with call() and reads the requests back with sent(). The simulator, the log and the event sink
// are shared by the whole test, so table-driven tests reset or index them between cases. Failures
// are compared as records with a code and a detail, where a missing detail is an explicit null.
ordered_json error(std::string code, std::optional<std::string> detail = std::nullopt) {
  ordered_json out = ordered_json::object();
  out["code"] = std::move(code);
  out["detail"] = detail ? ordered_json(*detail) : ordered_json(nullptr);
  return out;
}
ordered_json invalid(std::string detail) { return error("invalid_argument", std::move(detail)); }

// One request as the headset saw it: the command word and its payload. Equality covers both, so a
// comparison of lists also checks the order and number of requests.
struct Sent {
  std::uint16_t word;
  Bytes payload;
  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << std::hex << s.word << ":";
    // The cast makes a byte print as a number instead of a character. The hex mode set for the
    // word still applies here, and the stream is put back to decimal afterwards.
    for (auto b : s.payload) os << " " << int(b);
    return os << std::dec;
  }
};

// The id is the parameter because its 24-bit limit is under test. The rssi and the name never show
// up in the join payloads expected below; the other members do.
json source(std::uint32_t id) {
  return json{{"broadcastId", id}, {"advSid", 1},         {"rssi", -60},
              {"addressType", 1},  {"address", {1, 2, 3, 4, 5, 6}}, {"name", "Hall"}};
}

class DeviceCommandsTest : public commands::test::ConnectionTest {
 protected:
  explicit DeviceCommandsTest(const std::function<void(commands::ConnectionOptions&)>& edit = {})
      : ConnectionTest(nullptr, edit) {
    // The base fixture owns the dispatcher; the commands under test have to be added before a test
    // body calls them.
    register_device_commands(dispatcher);
  }

  // The ASSERT leaves only this helper, so after a failed connect the calling test still runs on.
  // Clearing the log drops the traffic of the connection set-up, and sent() then starts with the
  // command under test.
  void connect(std::string name = "Office QMX70.2") {
    headset_answers();
    auto answer = call("connect", json{{"device_id", "AA:BB:CC:DD:EE:FF"}, {"device_name", std::move(name)}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    sim->clear_log();
  }

  // Everything the headset received since the last clear, but the session's own polls
  // and band reads.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& p : sim->received())
      if (p.command != 0x1A01 && p.command != 0x0A05) out.push_back(Sent{p.command, p.payload});
    return out;
  }

  // Lets what a finished command set off reach the headset (a negative check's pause).
  void settle() { std::this_thread::sleep_for(scaled(std::chrono::milliseconds(30))); }
  // Searches the whole status history instead of the latest entry, so a state the session has
  // already left still counts. The number before the colon tells connections apart: a second
  // connect reports as 2.
  bool seen_status(const std::string& status) {
    return tamri::test::eventually([&] {
      const auto seen = statuses();
      return std::find(seen.begin(), seen.end(), status) != seen.end();
    });
  }
};

// Nothing is connected here. An argument error therefore proves that the check ran before the
// session look-up, and `not_connected` proves that the arguments got past the early checks.
TEST_F(DeviceCommandsTest, ArgumentsAreCheckedBeforeTheSession) {
  struct Case {
    std::string command;
    json args;
    ordered_json expected;
  };
  // The list [0, "x", 1e39] is reported at index 1, so checking stops at the first bad entry. 1e39
  // is a valid JSON number but lies above the largest float, about 3.4e38. An over-long code or an
  // id of 1 << 24 passes at this stage and is refused only with a session.
  const std::vector<Case> cases = {
      {"eq_set_gains", {{"gains", {"a"}}}, invalid("gains[0]: \"a\" is not a number")},
      {"eq_set_gains", {{"gains", json::parse(R"([0, "x", 1e39])")}}, invalid("gains[1]: \"x\" is not a number")},
      {"eq_set_gains", {{"gains", json::parse("[1e39]")}}, invalid("gains[0]: 1e+39 is out of range")},
      {"eq_select_set", {{"set", 300}}, invalid("set: 300 is not an integer in the u8 range")},
      {"eq_select_set", {{"set", nullptr}}, invalid("set: null is not a number")},
      {"eq_set_band_gain", {{"band", 2.5}, {"gain_db", 0}}, invalid("band: 2.5 is not an integer in the u8 range")},
      {"anc_set_transparency_step", {{"step", true}}, invalid("step: true is not a number")},
      {"anc_set_transparency_step", {{"step", -1}}, invalid("step: -1 is not an integer in the u8 range")},
      {"prompt_volume_set", {{"volume_db", 2.5}, {"preview", true}}, invalid("volume_db: 2.5 is not an integer in the i8 range")},
      // Checks that need the headset's state come after the session look-up.
      {"eq_set_gains", {{"gains", json::array()}}, error("not_connected")},
      {"auracast_set_code", {{"code", std::string(20, 'x')}}, error("not_connected")},
      {"auracast_join", {{"source", source(1u << 24)}, {"code", nullptr}}, error("not_connected")},
      {"get_device_snapshot", json::object(), error("not_connected")},
      {"set_live_polling", {{"enabled", true}}, error("not_connected")},
      {"refresh_device", json::object(), error("not_connected")},
      {"device_factory_reset", json::object(), error("not_connected")},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, c.expected) << c.command << " " << c.args.dump();
  }
  // The factory reset case above ended at the session look-up, which comes before the line is
  // logged.
  EXPECT_EQ(log->count("user requested factory reset"), 0);
}

// These calls fail while the arguments are being read into their types, before the command's own
// checks. The reply is then a plain string, not a record with a code and a detail.
TEST_F(DeviceCommandsTest, TheBridgeRefusesMistypedArgumentsWithItsOwnText) {
  // The source with a five-byte address fails because an address has six bytes. The numeric codes
  // use a recognisable value, so that the search below can tell whether it was echoed.
  const std::vector<std::pair<std::string, json>> cases = {
      {"prompt_volume_set", {{"volume_db", 200}}},
      {"anc_set_mode", {{"mode", "ANC"}}},
      {"anc_set_mode", {{"mode", json{{"anc", nullptr}}}}},
      {"eq_set_gains", {{"gains", 1}}},
      {"auracast_join", {{"source", json{{"broadcastId", 1}, {"advSid", 1}, {"rssi", 0}, {"addressType", 1},
                                         {"address", {1, 2, 3, 4, 5}}, {"name", ""}}}}},
      {"auracast_join", {{"source", source(1)}, {"code", 4242424242}}},
      {"auracast_set_code", {{"code", 4242424242}}},
  };
  for (const auto& [command, args] : cases) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.is_string()) << command << " " << answer.value.dump();
    // A mistyped code is named by its type only.
    EXPECT_EQ(answer.value.dump().find("4242424242"), std::string::npos) << answer.value.dump();
  }
}

// One row of the request table. An empty `sent` is a claim too: the command must reach the headset
// with nothing. `profile` edits a fresh simulated headset before the connection is made, and
// `bt_name` is the device name handed to connect.
struct RequestCase {
  std::string name;
  std::string command;
  json args;
  ordered_json expected;  // null or the error
  std::vector<Sent> sent;
  std::function<void(sim::HeadsetProfile&)> profile = {};
  std::string bt_name = "Office QMX70.2";
};

// Covers the bytes, the skipped requests and the refusals. Mode changes send only what is needed:
// from off with transparency stored, `anc` sends 0x1001 and then 0x1004, while from on in anc it
// sends nothing. If 0x1001 is rejected, 0x1004 must not follow. Transparency sends the two empty
// requests 0x1011 and 0x1012 even when it is already active. The step limit is 255 with the
// default profile and 5 when the headset connects in transparency.
TEST_F(DeviceCommandsTest, RequestsReachTheHeadsetAsExactBytes) {
  // The id 1193046 is 0x123456, sent high byte first as 12 34 56. Two ones follow for the
  // advertising set and the address type, then the six address bytes.
  const Bytes join11 = {0x12, 0x34, 0x56, 1, 1, 1, 2, 3, 4, 5, 6};
  Bytes join27 = join11;
  // A code adds a fixed field of 16 bytes, filled up with zeros: 11 + 16 = 27. The three bytes are
  // "abc".
  join27.insert(join27.end(), {0x61, 0x62, 0x63});
  join27.resize(27, 0);
  auto qmx40 = [](sim::HeadsetProfile& p) { p.name_model = "QMX40"; p.variant = "qmx40"; };
  // Gains go out as signed 16-bit values, high byte first, in 1/60 dB, after the first and last
  // band index. 1.5 dB is 90 or 0x005A. On the QMX70.2, -7 and 6 are held to -5 and 5 dB (0xFED4,
  // 0x012C); on the QMX40 the upper end is 3 dB (0x00B4). Without a known model nothing is
  // clamped, and 1000 dB would be 60000, too large for 16 signed bits. Code lengths count UTF-8
  // bytes, so six euro signs make 18, and a bad code is reported before a bad id.
  const std::vector<RequestCase> cases = {
      {"gains on QMX70.2", "eq_set_gains", {{"gains", {1.5, -7, 6}}}, nullptr,
       {{0x0A06, {0, 2, 0x00, 0x5A, 0xFE, 0xD4, 0x01, 0x2C}}}},
      {"gains on QMX40", "eq_set_gains", {{"gains", {1.5, -7, 6}}}, nullptr,
       {{0x0A06, {0, 2, 0x00, 0x5A, 0xFE, 0xD4, 0x00, 0xB4}}}, qmx40, "Office QMX40"},
      {"gain without a model", "eq_set_gains", {{"gains", {1000}}}, invalid("EQ gain 1000 dB is out of range"), {},
       [](sim::HeadsetProfile& p) { p.name_model = "Other"; }, "Office"},
      {"band gain", "eq_set_band_gain", {{"band", 4}, {"gain_db", -2.5}}, nullptr, {{0x0A06, {4, 4, 0xFF, 0x6A}}}},
      {"band beyond the count", "eq_set_band_gain", {{"band", 10}, {"gain_db", 1}}, invalid("band 10"), {},
       [](sim::HeadsetProfile& p) { p.eq_bands = 10; }},
      {"too many gains", "eq_set_gains", {{"gains", json(std::vector<int>(11, 0))}}, invalid("11 gains for 10 bands"), {},
       [](sim::HeadsetProfile& p) { p.eq_bands = 10; }},
      {"no gains", "eq_set_gains", {{"gains", json::array()}}, invalid("no EQ gains given"), {}},
      {"custom set", "eq_set_custom_enabled", {{"enabled", true}}, nullptr, {{0x0A03, {0x3F}}}},
      {"any set", "eq_select_set", {{"set", 7}}, nullptr, {{0x0A03, {7}}}},
      {"multipoint off", "multipoint_set", {{"enabled", false}}, nullptr, {{0x0E00, {0}}}},
      {"prompt volume", "prompt_volume_set", {{"volume_db", -6}, {"preview", true}}, nullptr, {{0x3E01, {0xFA, 1}}}},
      {"prompt volume below range", "prompt_volume_set", {{"volume_db", -40}, {"preview", false}},
       invalid("prompt volume -40 dB outside -30..=-6"), {}},
      {"anc when on in anc", "anc_set_mode", {{"mode", "anc"}}, nullptr, {}},
      {"anc when off", "anc_set_mode", {{"mode", "anc"}}, nullptr, {{0x1001, {1, 1}}},
       [](sim::HeadsetProfile& p) { p.anc_state = 0; }},
      {"anc when off in transparency", "anc_set_mode", {{"mode", "anc"}}, nullptr, {{0x1001, {1, 1}}, {0x1004, {1}}},
       [](sim::HeadsetProfile& p) { p.anc_state = 0; p.anc_mode = 2; }},
      {"off", "anc_set_mode", {{"mode", "off"}}, nullptr, {{0x1001, {1, 0}}}},
      {"off when off", "anc_set_mode", {{"mode", "off"}}, nullptr, {}, [](sim::HeadsetProfile& p) { p.anc_state = 0; }},
      {"transparency", "anc_set_mode", {{"mode", "transparency"}}, nullptr, {{0x1004, {2}}, {0x1011, {}}, {0x1012, {}}}},
      {"transparency when active", "anc_set_mode", {{"mode", "transparency"}}, nullptr, {{0x1011, {}}, {0x1012, {}}},
       [](sim::HeadsetProfile& p) { p.anc_mode = 2; }},
      {"transparency on QMX40", "anc_set_mode", {{"mode", "transparency"}}, error("feature_not_supported"), {}, qmx40,
       "Office QMX40"},
      {"step 0 unconfigured", "anc_set_transparency_step", {{"step", 0}}, invalid("transparency step 0 outside 1..=255"), {}},
      {"step above configured", "anc_set_transparency_step", {{"step", 6}}, invalid("transparency step 6 outside 1..=5"),
       {}, [](sim::HeadsetProfile& p) { p.anc_mode = 2; }},
      {"step", "anc_set_transparency_step", {{"step", 2}}, nullptr, {{0x1013, {2}}}},
      {"prefix trimmed", "device_name_set_prefix", {{"prefix", "  Blue  "}}, nullptr, {{0x3E0E, {'B', 'l', 'u', 'e'}}}},
      {"prefix too long", "device_name_set_prefix", {{"prefix", "\xC3\x84\xC3\x84" "A"}},
       invalid("name prefix is 5 UTF-8 bytes, max 4"), {}, [](sim::HeadsetProfile& p) { p.name_max_prefix = 4; }},
      {"join without code", "auracast_join", {{"source", source(1193046)}, {"code", nullptr}}, nullptr, {{0x3E04, join11}}},
      {"join, code key absent", "auracast_join", {{"source", source(1193046)}}, nullptr, {{0x3E04, join11}}},
      {"join, empty code", "auracast_join", {{"source", source(1193046)}, {"code", ""}}, nullptr, {{0x3E04, join11}}},
      {"join with code", "auracast_join", {{"source", source(1193046)}, {"code", "abc"}}, nullptr, {{0x3E04, join27}}},
      {"join, array form", "auracast_join", {{"source", json::parse(R"([1193046, 1, -60, 1, [1,2,3,4,5,6], "Hall"])")}},
       nullptr, {{0x3E04, join11}}},
      {"join, widest id", "auracast_join", {{"source", source(16777215)}}, nullptr,
       {{0x3E04, {0xFF, 0xFF, 0xFF, 1, 1, 1, 2, 3, 4, 5, 6}}}},
      {"join, id too wide", "auracast_join", {{"source", source(16777216)}},
       invalid("broadcast id 0x1000000 does not fit in 24 bits"), {}},
      {"join, code first", "auracast_join", {{"source", source(16777216)}, {"code", std::string(17, 'k')}},
       invalid("broadcast code is 17 UTF-8 bytes, max 16"), {}},
      {"empty code", "auracast_set_code", {{"code", ""}}, invalid("broadcast code is empty"), {}},
      {"17-byte code", "auracast_set_code", {{"code", std::string(17, 'k')}}, invalid("broadcast code is 17 UTF-8 bytes, max 16"), {}},
      {"18-byte code", "auracast_set_code", {{"code", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"}},
       invalid("broadcast code is 18 UTF-8 bytes, max 16"), {}},
      {"16-byte code", "auracast_set_code", {{"code", std::string(16, 'k')}}, nullptr, {{0x3E05, Bytes(16, 'k')}}},
      {"scan start", "auracast_scan_start", json::object(), nullptr, {{0x3E02, {20}}}},
      {"scan stop", "auracast_scan_stop", json::object(), nullptr, {{0x3E03, {}}}},
      {"leave", "auracast_leave", json::object(), nullptr, {{0x3E06, {}}}},
      {"switch rejected", "anc_set_mode", {{"mode", "anc"}}, error("command_rejected", "invalid_parameter"),
       {{0x1001, {1, 1}}}, [](sim::HeadsetProfile& p) { p.anc_state = 0; p.anc_mode = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator lives through the whole loop, so the previous row's profile and overrides must
    // be undone first. The band count is set before the row's own edit, which may then replace it.
    sim->profile() = sim::HeadsetProfile{};
    sim->profile().eq_bands = 10;
    if (c.profile) c.profile(sim->profile());
    sim->clear_overrides();
    // The override hangs on the row's name: renaming that row without changing this line would let
    // the switch succeed.
    if (c.name == "switch rejected") sim->override_command(0x1001, sim::error_reply(5));
    // Comes after the profile and override set-up, because the session learns the headset's model,
    // bands and modes while connecting.
    connect(c.bt_name);
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.value, c.expected);
    EXPECT_EQ(answer.ok, c.expected.is_null());
    // Gives a surplus request time to arrive, so that the exact comparison can catch it.
    settle();
    EXPECT_EQ(sent(), c.sent);
    // Ends this row's session, so the next row connects anew and reads its own profile.
    ASSERT_TRUE(call("disconnect").ok);
  }
  // One warning per error record, none for a success.
  int errors = 0;
  for (const auto& c : cases) errors += !c.expected.is_null();
  EXPECT_EQ(log->count("command failed"), errors);
  // No broadcast code in any log record.
  EXPECT_FALSE(log->any_contains("abc"));
  // Sixteen letters match the accepted 16-byte code and also the refused one of 17, so both paths
  // are covered.
  EXPECT_FALSE(log->any_contains("kkkkkkkkkkkkkkkk"));
}

TEST_F(DeviceCommandsTest, TheGateRefusesByFirmwareThenFeatureVersion) {
  // Replaces the default feature list. With this one the resets, the name prefix and multipoint
  // are refused while the scan stop still passes, so the gate decides command by command.
  sim->profile().features = {{0, 1}, {5, 1}, {7, 0}, {8, 1}, {13, 1}, {31, 2}};
  connect();
  for (const char* command : {"device_reset_pairings", "device_factory_reset"})
    EXPECT_EQ(call(command).value, error("feature_not_supported")) << command;
  EXPECT_EQ(call("device_name_set_prefix", {{"prefix", "Blue"}}).value, error("feature_not_supported"));
  EXPECT_EQ(call("multipoint_set", {{"enabled", true}}).value, error("feature_not_supported"));
  // The INFO line is written before the gate refuses.
  EXPECT_EQ(log->count("user requested reset pairings"), 1);
  EXPECT_EQ(log->count("user requested factory reset"), 1);
  EXPECT_TRUE(call("auracast_scan_stop").ok);
  settle();
  // The scan stop is the only request that arrived: the four refused commands sent nothing.
  EXPECT_EQ(sent(), (std::vector<Sent>{{0x3E03, {}}}));
  ASSERT_TRUE(call("disconnect").ok);

  // Back to the default features, with which both commands below are accepted in the request
  // table. Only the old firmware version can refuse them now.
  sim->profile() = sim::HeadsetProfile{};
  sim->profile().app_version = "0.0.1";
  connect();
  // A blocked headset still connects and still answers the snapshot, which is how the page learns
  // of the block.
  auto snapshot = call("get_device_snapshot");
  ASSERT_TRUE(snapshot.ok);
  ASSERT_TRUE(snapshot.value["firmwareGate"]["blocked"].get<bool>()) << snapshot.value.dump();
  EXPECT_EQ(call("multipoint_set", {{"enabled", true}}).value, error("firmware_update_required"));
  EXPECT_EQ(call("auracast_leave").value, error("firmware_update_required"));
  EXPECT_TRUE(sent().empty());
}

// While one request is under way, a newer call of the same command replaces the one waiting. With
// the values 1, 2 and 3 the headset receives 1 and 3.
TEST_F(DeviceCommandsTest, QuickCallsOfOneClassSendTheFirstAndTheLast) {
  struct Case {
    std::string command;
    std::uint16_t word;
    std::vector<json> args;
    std::vector<Sent> sent;
  };
  // The expected bytes skip the middle value: gains of 1 and 3 dB are 60 and 180, and volumes of
  // -10 and -12 dB are 0xF6 and 0xF4 in two's complement.
  const std::vector<Case> cases = {
      {"eq_set_gains", 0x0A06, {{{"gains", {1}}}, {{"gains", {2}}}, {{"gains", {3}}}},
       {{0x0A06, {0, 0, 0, 60}}, {0x0A06, {0, 0, 0, 180}}}},
      {"anc_set_transparency_step", 0x1013, {{{"step", 1}}, {{"step", 2}}, {{"step", 3}}}, {{0x1013, {1}}, {0x1013, {3}}}},
      {"prompt_volume_set", 0x3E01,
       {{{"volume_db", -10}, {"preview", false}}, {{"volume_db", -11}, {"preview", false}}, {{"volume_db", -12}, {"preview", false}}},
       {{0x3E01, {0xF6, 0}}, {0x3E01, {0xF4, 0}}}},
  };
  sim->profile().eq_bands = 10;
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    sim->clear_log();
    // The two later calls come in while the first request is held: they follow as soon as
    // it has arrived rather than after a fixed pause, and it is held many times longer than
    // they take to arrive.
    sim->override_command(c.word, sim::delayed(scaled(std::chrono::milliseconds(300)), 1));
    auto first = call_async(c.command, c.args[0]);
    (void)tamri::test::eventually([&] { return !sent().empty(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    // The first request must be out before the second call is made; otherwise the second could
    // replace it, and the expected pair would not hold.
    ASSERT_EQ(sent().size(), 1u);
    auto second = call_async(c.command, c.args[1]);
    // Keeps the calls in order. If the third overtook the second, the value 2 would be the last
    // one sent.
    settle();
    auto third = call_async(c.command, c.args[2]);
    // The replaced call is answered as well, with the same null success as the two whose values
    // were sent.
    for (auto* f : {&first, &second, &third}) {
      auto answer = f->get();
      EXPECT_TRUE(answer.ok);
      EXPECT_TRUE(answer.value.is_null()) << answer.value.dump();
    }
    settle();
    EXPECT_EQ(sent(), c.sent);
  }
  EXPECT_EQ(log->count("command failed"), 0);
}

// A headset that resets may cut the link instead of replying. The command counts that as success,
// and the session closes without trying to reconnect.
TEST_F(DeviceCommandsTest, AResetAnsweredByADropClosesTheSession) {
  connect();
  sim->override_command(0x3E0C, [] { sim::Override o; o.drop_link = true; return o; }());
  EXPECT_TRUE(call("device_factory_reset").ok);
  EXPECT_TRUE(seen_status("1:closed"));
  // The closed status must also be the last one, so no reconnect attempt followed it.
  EXPECT_EQ(statuses().back(), "1:closed");
  EXPECT_EQ(log->count("user requested factory reset"), 1);
}

TEST_F(DeviceCommandsTest, ARejectedResetLeavesTheSessionToReconnect) {
  connect();
  // The rejection means that no reset is coming, so the drop below is an ordinary loss of the link
  // and must lead to a reconnect.
  sim->override_command(0x3E0B, sim::error_reply(1, 1));
  EXPECT_EQ(call("device_reset_pairings").value, error("command_rejected", "command_not_supported"));
  sim->drop_link();
  EXPECT_TRUE(seen_status("1:reconnecting"));
  const auto seen = statuses();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "1:closed"), seen.end());
}

// The cases share one connection and build on each other, so their order matters. Transparency is
// switched on before its step is set, and the join leads to `codeRequired`, the code to
// `streaming` and the leave to `idle`.
TEST_F(DeviceCommandsTest, TheHeadsetReportsEachNewStateToThePage) {
  struct Case {
    std::string command;
    json args;
    std::string type;
    std::string json_pointer;
    json value;
  };
  // The pointer names the place inside the event's data; an empty one means the data itself, as
  // for multipoint, which is a bare boolean.
  const std::vector<Case> cases = {
      {"anc_set_mode", {{"mode", "off"}}, "anc", "/enabled", false},
      {"anc_set_mode", {{"mode", "transparency"}}, "anc", "/active", "transparency"},
      {"anc_set_transparency_step", {{"step", 4}}, "anc", "/leakthroughStep", 4},
      {"multipoint_set", {{"enabled", true}}, "multipoint", "", true},
      {"prompt_volume_set", {{"volume_db", -12}, {"preview", false}}, "promptVolume", "/currentDb", -12},
      {"device_name_set_prefix", {{"prefix", "Blue"}}, "nameChangeResult", "/success", true},
      {"auracast_scan_start", json::object(), "auracast", "/sources/0/name", "Hall"},
      {"auracast_join", {{"source", source(0x123456)}}, "auracast", "/status/state", "codeRequired"},
      {"auracast_set_code", {{"code", "secret"}}, "auracast", "/status/state", "streaming"},
      {"auracast_leave", json::object(), "auracast", "/status/state", "idle"},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Only events after this index count, so an update from an earlier case or from connecting
    // cannot satisfy this one.
    const std::size_t before = sink->events().size();
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(tamri::test::eventually(
        [&] {
          const auto events = sink->events();
          for (std::size_t k = before; k < events.size(); ++k) {
            const auto& e = events[k];
            if (e.name != "device://update" || e.payload["type"] != c.type) continue;
            // The trip through text gives a plain json value, the type that the pointer and the
            // wanted value use.
            const auto data = json::parse(e.payload["data"].dump());
            const json::json_pointer at(c.json_pointer);
            // The data is const, so looking up a path cannot create it; contains() has to come
            // first, since updates of the same type may lack the member.
            if (data.contains(at) && data[at] == c.value) return true;
          }
          return false;
        },
        10s, 5ms));
  }
  EXPECT_FALSE(log->any_contains("secret"));
}

// The join itself puts the source into the state as `syncing`, before the headset reports anything
// about it.
TEST_F(DeviceCommandsTest, AJoinMarksItsSourceInTheState) {
  connect();
  ASSERT_TRUE(call("auracast_scan_start").ok);
  ASSERT_TRUE(call("auracast_join", {{"source", source(1193046)}}).ok);
  auto status = call("get_device_snapshot").value["state"]["auracast"]["status"];
  EXPECT_EQ(status["state"], "codeRequired");  // the headset's own report follows the mark
  EXPECT_EQ(status["broadcastId"], 1193046);
  EXPECT_EQ(status["name"], "Hall");
  // By now the snapshot has moved on to `codeRequired`, so the short-lived mark is looked for in
  // the recorded events.
  bool update = false;
  for (const auto& e : sink->events()) update |= e.name == "device://update" && e.payload.dump().find("\"syncing\"") != std::string::npos;
  EXPECT_TRUE(update);
}

// A session whose requests the headset is expected to leave unanswered: their limit short.
class UnansweredRequestTest : public DeviceCommandsTest {
 protected:
  UnansweredRequestTest()
      : DeviceCommandsTest([](commands::ConnectionOptions& o) {
          o.session_options = [](std::string_view) {
            // Keeps the other fast settings and takes over only the request limit.
            auto options = session::test::fast_options();
            options.request_timeout = session::test::silent_options().request_timeout;
            return options;
          };
        }) {}
};

// The headset may carry a reset out without answering it: the command answers the
// time-out, and the link's next drop is the reset, which closes the session.
TEST_F(UnansweredRequestTest, AResetThatTimedOutClosesTheSessionAtTheNextDrop) {
  connect();
  // The request stays unanswered, so the command ends with its time-out while the session remains
  // open and still expects the reset.
  sim->override_command(0x3E0B, sim::no_reply(1));
  EXPECT_EQ(call("device_reset_pairings").value, error("timeout"));
  settle();
  sim->drop_link();
  EXPECT_TRUE(seen_status("1:closed"));
  const auto seen = statuses();
  // The drop must not pass through a reconnect on its way to closed.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "1:reconnecting"), seen.end());
  EXPECT_EQ(log->count("expected disconnect (headset reset); closing the session"), 1);
}

// Polling may be switched on, and the snapshot says so, although this feature list gives it
// nothing to read. The call is made twice to show that repeating it is accepted and starts no read
// either.
TEST_F(DeviceCommandsTest, LivePollingWithoutStatisticsSendsNoRead) {
  sim->profile().features = {{0, 1}, {5, 1}, {7, 1}, {8, 1}, {13, 1}, {31, 3}};
  connect();
  EXPECT_TRUE(call("set_live_polling", {{"enabled", true}}).ok);
  EXPECT_TRUE(call("set_live_polling", {{"enabled", true}}).ok);
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(200)));  // five poll intervals
  EXPECT_TRUE(call("get_device_snapshot").value["livePolling"].get<bool>());
  // sent() does not filter out 0x1801, so a single such read would fail here.
  for (const auto& s : sent()) EXPECT_NE(s.word, 0x1801);
}

TEST_F(DeviceCommandsTest, RefreshPassesOverARejectedReadAndStopsOnADrop) {
  connect();
  // One rejected read must not end the refresh: the command still succeeds, and the words checked
  // below were still requested.
  sim->override_command(0x0A02, sim::error_reply(5));
  EXPECT_TRUE(call("refresh_device").ok);
  std::vector<std::uint16_t> words;
  for (const auto& s : sent()) words.push_back(s.word);
  for (std::uint16_t word : {0x0005, 0x0A02, 0x0A04, 0x3E00, 0x3E08})
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << std::hex << word;
  sim->clear_overrides();
  // Removing the earlier override leaves the drop as the only disturbance. A lost link, unlike a
  // rejected read, ends the refresh and becomes its error.
  sim->override_command(0x0003, [] { sim::Override o; o.drop_link = true; o.times = 1; return o; }());
  EXPECT_EQ(call("refresh_device").value, error("link_lost"));
}

// Goes through three states in which a refresh is refused, each with its own code: `device_busy`
// while the link is lent, `session_not_ready` while reconnecting and `not_connected` before the
// session exists.
TEST_F(DeviceCommandsTest, RefreshNeedsAReadySessionAndSendsNothingWhileTheLinkIsLent) {
  // The link lent to a firmware update: busy, and the headset hears nothing.
  connect();
  auto client = run(sessions->session_client());
  ASSERT_TRUE(client);
  auto grant = run(session::begin_lease(client->commands));
  ASSERT_TRUE(grant) << session::to_string(grant.error());
  auto leased = session::link_lease_from_grant(rt.executor(), client->commands, std::move(*grant));
  // Cleared after the lease has begun, so that requests made while lending the link are not taken
  // for the refresh's.
  sim->clear_log();
  EXPECT_EQ(call("refresh_device").value, error("device_busy"));
  settle();
  EXPECT_TRUE(sent().empty());
  // Taken back, the link serves a refresh again.
  run(leased.link->close());
  ASSERT_TRUE(tamri::test::eventually(
      [&] {
        const auto seen = statuses();
        // The search for `1:ready` starts at the lease, because the history already holds a ready
        // status from the first connect.
        auto lent = std::find(seen.begin(), seen.end(), "1:leased");
        return lent != seen.end() && std::find(lent, seen.end(), "1:ready") != seen.end();
      },
      10s));
  EXPECT_EQ(call("refresh_device").value, nullptr);

  // While the session reconnects (its new link not open yet) it is not ready.
  bluetooth->steps.push_back(commands::test::hang());
  sim->drop_link();
  ASSERT_TRUE(tamri::test::eventually([&] { return statuses().back() == "1:reconnecting"; }, 10s));
  sim->clear_log();
  EXPECT_EQ(call("refresh_device").value, error("session_not_ready"));
  EXPECT_TRUE(sent().empty());

  // While connect still opens the link there is no session yet.
  bluetooth->steps.push_back(commands::test::hang());
  // The answer is not waited for, since this attempt hangs as well. The status `2:connecting`
  // shows that the new connection is under way.
  auto connecting = call_async("connect", json{{"device_id", "AA:BB:CC:DD:EE:FF"}, {"device_name", "Office QMX70.2"}});
  ASSERT_TRUE(tamri::test::eventually(
      [&] {
        const auto seen = statuses();
        return std::find(seen.begin(), seen.end(), "2:connecting") != seen.end();
      },
      10s));
  EXPECT_EQ(call("refresh_device").value, error("not_connected"));
  (void)connecting;
}

// The firmware changes under a live session, and the refresh judges it anew without a reconnect.
TEST_F(DeviceCommandsTest, RefreshOfAHeadsetNowBelowTheMinimumReadsItsIdentityOnly) {
  connect();
  // Proves that the block seen at the end comes from the refresh and was not there from the start.
  ASSERT_FALSE(call("get_device_snapshot").value["firmwareGate"]["blocked"].get<bool>());
  sim->profile().app_version = "3.2.9";  // the QMX70.2's minimum is 3.3.0
  EXPECT_EQ(call("refresh_device").value, nullptr);
  std::vector<std::uint16_t> words;
  for (const auto& s : sent()) words.push_back(s.word);
  // Compares the full list in order, so one further feature read, such as the 0x0A02 of an
  // ordinary refresh, would fail the test.
  EXPECT_EQ(words, (std::vector<std::uint16_t>{0x0005, 0x0003, 0x0004, 0x1A00, 0x3E0D}));
  EXPECT_EQ(log->count("firmware below the model minimum: no notifications, no feature reads"), 1);
  auto snapshot = call("get_device_snapshot").value;
  // The gate and the reported version both come from the refresh: 3.2.9 is below 3.3.0, so the
  // session is now blocked.
  EXPECT_EQ(snapshot["firmwareGate"], (ordered_json{{"blocked", true}, {"minimum", "3.3.0"}}));
  EXPECT_EQ(snapshot["state"]["info"]["firmwareVersion"], "3.2.9");
}

}  // namespace
}  // namespace tamri::device_commands::test
