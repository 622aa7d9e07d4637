// The page records: snapshot JSON, derived fields and the AuracastSource reader.
#include "protocol/device_state.h"

#include <gtest/gtest.h>

#include "protocol/auracast_source_json.h"

namespace tamri::protocol {
namespace {

using nlohmann::ordered_json;

// Comparing whole dumped strings pins the key order as well as the values. Before the device has
// reported anything, every key is still written: unset values appear as null, lists as [] and the
// scanning flag as false, so a dropped key fails here just as a changed default would.
TEST(DeviceSnapshot, FreshStateJson) {
  const auto j = device_snapshot_json(DeviceState{});
  const char* want = R"({"info":{"apiVersion":null,"features":{"features":[]},"serialNumber":null,)"
                     R"("variant":null,"appVersionRaw":null,"firmwareVersion":null,"charging":null},)"
                     R"("battery":{"supported":[],"levels":[],"percent":null},)"
                     R"("anc":{"enabled":null,"mode":null,"modesCount":null,"leakthroughConfig":null,)"
                     R"("leakthroughStep":null,"active":null},)"
                     R"("eq":{"present":null,"presets":[],"selected":null,"bandCount":null,"bands":[],)"
                     R"("pendingSet":null},)"
                     R"("multipoint":null,"streaming":null,"promptVolume":null,"name":null,)"
                     R"("auracast":{"supported":null,"scanning":false,"status":null,"info":null,"sources":[],)"
                     R"("error":null}})";
  EXPECT_EQ(j.dump(), want);
}

// Fills one record of each kind and checks each section on its own, so a failure points at one
// record. Raw numbers appear beside the values derived from them, and addresses are written as
// plain number arrays.
TEST(DeviceSnapshot, FilledRecordsJson) {
  DeviceState s;
  s.info.features = {{5, 1}};
  s.info.api_version = ApiVersion{3, 1, 2};
  s.anc.leakthrough_config = LeakthroughConfig{2, 10, 2, -12, 5};
  // The raw arguments are scaled when the band is built: 2896 / 4096 gives the q of 0.70703125,
  // and -150 / 60 gives the gain of -2.5 dB expected below.
  s.eq.bands = {make_eq_band(0, 1000, 2896, 1, -150)};
  s.streaming = StreamingState{AudioCodec::AptXAdaptive, true, 420000, -60, 200};
  s.prompt_volume = PromptVolume{-30, -6, 3, -20};
  s.name = NameInfo{16, "QMX70.2", "Anna"};
  // 0x123456 is the 1193046 seen in the JSON, and status code 9 must be written there as "idle".
  s.auracast.status = BroadcastInfo{broadcast_status_from_code(9), 0x123456, 1, {1, 2, 3, 4, 5, 6}, "Cafe"};
  s.auracast.sources = {AuracastSource{7, 1, -40, 0, {6, 5, 4, 3, 2, 1}, "Bar"}};
  const auto j = device_snapshot_json(s);
  EXPECT_EQ(j["info"]["apiVersion"].dump(), R"({"protocolVersion":3,"apiMajor":1,"apiMinor":2})");
  EXPECT_EQ(j["info"]["features"].dump(), R"({"features":[{"id":5,"version":1}]})");
  EXPECT_EQ(j["anc"]["leakthroughConfig"].dump(),
            R"({"mode":2,"steps":10,"stepSizeDb":2,"minGainDb":-12,"initialStep":5})");
  EXPECT_EQ(j["eq"]["bands"].dump(),
            R"([{"index":0,"freqHz":1000,"qRaw":2896,"q":0.70703125,"filter":1,"gainRaw":-150,"gainDb":-2.5}])");
  EXPECT_EQ(j["streaming"].dump(),
            R"({"codec":"aptXAdaptive","lossless":true,"bitrate":420000,"rssi":-60,"linkQuality":200})");
  EXPECT_EQ(j["promptVolume"].dump(), R"({"minDb":-30,"maxDb":-6,"stepDb":3,"currentDb":-20})");
  EXPECT_EQ(j["name"].dump(), R"({"maxPrefixBytes":16,"model":"QMX70.2","prefix":"Anna"})");
  EXPECT_EQ(j["auracast"]["status"].dump(),
            R"({"state":"idle","broadcastId":1193046,"addressType":1,"address":[1,2,3,4,5,6],"name":"Cafe"})");
  EXPECT_EQ(j["auracast"]["sources"].dump(),
            R"([{"broadcastId":7,"advSid":1,"rssi":-40,"addressType":0,"address":[6,5,4,3,2,1],"name":"Bar"}])");
}

// Floats must not be widened to double before printing, or 7/60 would show the extra digits of its
// float error. 410/4096 is 0.10009765625, but the shorter 0.100097656 already reads back as the
// same float, so that is what gets written.
TEST(DeviceSnapshot, EqGainFloatsKeepTheirShortestForm) {
  const auto band = make_eq_band(1, 100, 410, 0, 7);  // 7/60 and 410/4096 are not exact
  DeviceState s;
  s.eq.bands = {band};
  const auto j = device_snapshot_json(s)["eq"]["bands"][0];
  EXPECT_EQ(j["gainDb"].dump(), "0.11666667");
  EXPECT_EQ(j["q"].dump(), "0.100097656");
}

// The order of the rules matters. A false enabled flag wins over any mode, then mode 2 means
// Transparency. Any other mode, or enabled being true with no mode, gives Anc. With neither field
// known the result stays empty instead of defaulting to Off.
TEST(DeviceState, AncActiveDerivation) {
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::uint8_t> mode;
    std::optional<AncMode> active;
  };
  // Mode 9 with no enabled flag stands for a mode number without a meaning of its own: it still
  // counts as Anc. The first row has mode 2 but is Off, because the flag is false.
  const Case cases[] = {
      {false, 2, AncMode::Off},         {true, std::nullopt, AncMode::Anc}, {true, 2, AncMode::Transparency},
      {true, 1, AncMode::Anc},          {std::nullopt, 2, AncMode::Transparency},
      {std::nullopt, 9, AncMode::Anc},  {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AncState a;
    a.enabled = c.enabled;
    a.mode = c.mode;
    EXPECT_EQ(derive_anc_active(a), c.active);
  }
}

// The diff yields one update for each section that differs, here multipoint before auracast
// although only one field inside auracast changed. Equal states yield an empty list.
TEST(DeviceUpdate, JsonAndSectionDiff) {
  DeviceState before, after;
  after.multipoint = true;
  after.auracast.scanning = true;
  const auto updates = changed_sections(before, after);
  // ASSERT stops the test here, since the lines below index both updates and would read past the
  // end of a shorter list.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(device_update_json(updates[0]).dump(), R"({"type":"multipoint","data":true})");
  EXPECT_EQ(updates[1].type(), UpdateType::Auracast);
  EXPECT_TRUE(changed_sections(after, after).empty());
  const DeviceUpdate rejected{DeviceUpdate::Data{CommandRejected{31, 4, RejectReason::InvalidParameter}}};
  EXPECT_EQ(device_update_json(rejected).dump(),
            R"({"type":"commandRejected","data":{"feature":31,"id":4,"status":"invalid_parameter"}})");
  // The alternative is picked by position because a bare nullopt does not say which optional is
  // meant. Index 7 must remain the name record if the alternatives are ever reordered; the "name"
  // type checked below catches a shift.
  const DeviceUpdate no_name{DeviceUpdate::Data{std::in_place_index<7>, std::nullopt}};
  EXPECT_EQ(device_update_json(no_name).dump(), R"({"type":"name","data":null})");
}

// The page's argument as the command reader hands it over: parsed JSON.
expected<AuracastSource, std::string> read_source(std::string_view text) {
  // parse throws on malformed text, so callers pass valid JSON, and an error in the returned value
  // comes from the record reader alone.
  return auracast_source_from_json(nlohmann::json::parse(text));
}

// The object form is matched by key, so order does not matter and the unknown "extra" key is
// ignored. The array form is matched by position. The last check sends a record through text and
// back.
TEST(AuracastSourceJson, ObjectAndArrayForms) {
  const AuracastSource want{0x123456, 1, -40, 0, {1, 2, 3, 4, 5, 6}, "Cafe"};
  EXPECT_EQ(read_source(R"({"name":"Cafe","address":[1,2,3,4,5,6],"addressType":0,"rssi":-40,)"
                        R"("advSid":1,"broadcastId":1193046,"extra":{"x":1}})")
                .value(),
            want);
  EXPECT_EQ(read_source(R"([1193046,1,-40,0,[1,2,3,4,5,6],"Cafe"])").value(), want);
  EXPECT_EQ(to_json(want).dump(), to_json(auracast_source_from_json(nlohmann::json::parse(to_json(want).dump()))
                                              .value()).dump());
}

// Each row breaks one rule, and the full message is pinned. Numbers sit just outside their type,
// such as 256 for a u8 and -129 for an i8. A wrong count is reported differently for the record
// itself (6 elements) and for the address inside it (length 6).
TEST(AuracastSourceJson, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1,1,-40,0,[1,2,3,4,5,6]])", "invalid length 5, expected struct AuracastSource with 6 elements"},
      {R"([1,1,-40,0,[1,2,3,4,5,6],"a",1])", "invalid length 7, expected struct AuracastSource with 6 elements"},
      {R"({"broadcastId":1,"advSid":1,"rssi":0,"addressType":0,"address":[1,2,3,4,5,6]})",
       "missing field `name`"},
      {R"([1,256,0,0,[1,2,3,4,5,6],"a"])", "invalid value: integer `256`, expected u8"},
      {R"([1,1,-129,0,[1,2,3,4,5,6],"a"])", "invalid value: integer `-129`, expected i8"},
      {R"([1,1,0,0,[1,2,3,4,5],"a"])", "invalid length 5, expected an array of length 6"},
      {R"([-1,1,0,0,[1,2,3,4,5,6],"a"])", "invalid value: integer `-1`, expected u32"},
      {R"([1,"1",0,0,[1,2,3,4,5,6],"a"])", "invalid type: string \"1\", expected u8"},
      {R"([1,1,0,0,[1,2,3,4,5,6],7])", "invalid type: integer `7`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct AuracastSource with 6 elements"},
  };
  for (auto [text, error] : cases) {
    auto r = read_source(text);
    // A row that is wrongly accepted ends the test here, before error() is called on a result that
    // holds a value.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace tamri::protocol

#include "protocol/session_info.h"

namespace tamri::protocol {
namespace {

TEST(SessionInfoJson, KeysNestingAndNulls) {
  SessionInfo info;
  info.session_id = 7;
  info.device_id = "dongle:AA:BB:CC:DD:EE:FF";
  info.bt_name = "My QMX40\xFF";  // a platform name that is not UTF-8 is written, not thrown on
  const auto text = session_info_json(info).value();
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were written; the plain json type would sort
  // them and hide a change of order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "deviceId", "btName", "model", "firmwareGate",
                                            "livePolling", "state"}));
  // The lone 0xFF byte is replaced by U+FFFD, which takes the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(j["btName"], "My QMX40\xEF\xBF\xBD");
  EXPECT_TRUE(j["model"].is_null());
  EXPECT_TRUE(j["firmwareGate"].is_null());
  EXPECT_EQ(j["state"], device_snapshot_json(DeviceState{}));

  info.model = "QMX40";
  info.firmware_gate = FirmwareGate{true, "2.21.0"};
  info.live_polling = true;
  const auto filled = session_info_to_json(info);
  EXPECT_EQ(filled["model"], "QMX40");
  EXPECT_EQ(filled["firmwareGate"].dump(), R"({"blocked":true,"minimum":"2.21.0"})");
  EXPECT_EQ(filled["livePolling"], true);
}

// Both values come from different records: the model from the name record, the version from the
// info record. Without a name record the model is empty, while an empty prefix in that record does
// not matter.
TEST(SessionInfoJson, ReportedFieldsForTheBuilder) {
  DeviceState s;
  EXPECT_EQ(reported_model_name(s), std::nullopt);
  s.name = NameInfo{16, "QMX70.2", ""};
  s.info.app_version_raw = "3.2.9";
  EXPECT_EQ(reported_model_name(s), "QMX70.2");
  EXPECT_EQ(reported_app_version(s), "3.2.9");
}

}  // namespace
}  // namespace tamri::protocol
