// The shell's own commands: installer language, build info and the settings commands
// as the dispatcher answers them.
#include <gtest/gtest.h>

#include "api/shell_commands.h"
#include "support/capture_sink.h"
#include "support/dispatch_call.h"

namespace tamri::api {
namespace {

TEST(InstallerLanguage, ValueTable) {
  const std::vector<std::pair<std::u16string, std::optional<std::string_view>>> cases = {
      {u"1031", "de"},         {u"1033", "en"},         {u"1035", "fi"},       {u"2055", "de"},
      {u"3081", "en"},         {u"9", "en"},            {u"11", "fi"},         {u"1034", std::nullopt},
      {u"1032", std::nullopt}, {u" 1035 ", "fi"},       {u"+1033", "en"},      {u"01033", "en"},
      {u"-1033", std::nullopt}, {u"0x409", std::nullopt}, {u"10 33", std::nullopt}, {u"", std::nullopt},
      {u"+", std::nullopt},    {u"-", std::nullopt},    {u"4294967296", std::nullopt},
      {u"4294967295", std::nullopt},  // primary language 0x3FF
      {u"66567", "de"},        {std::u16string(u"1033\0garbage", 12), "en"},
      {u"\u3000\u00A01031\u2029", "de"},  {u"\uFF11\uFF10\uFF13\uFF13", std::nullopt},  // full-width digits
      {std::u16string(1, char16_t(0xD800)) + u"1033", std::nullopt},
  };
  for (const auto& [value, language] : cases)
    EXPECT_EQ(installer_language_from_value(value), language) << std::string(value.begin(), value.end());
}

class FakeServices : public ShellServices {
 public:
  bool flag = false;
  std::optional<SettingsSaveError> next_failure;
  std::optional<json::Value> stored_context;

  bool crash_logging_enabled() override { return flag; }
  expected<void, SettingsSaveError> set_crash_logging(bool enabled) override {
    if (next_failure) return unexpected(*next_failure);
    flag = enabled;
    return {};
  }
  expected<void, json::Error> set_ui_context(std::string_view context_text) override {
    auto context = json::parse(context_text);
    if (!context) return unexpected(context.error());
    auto screen = json::read_required<std::string>(*context, "screen");
    if (!screen) return unexpected(screen.error());
    stored_context = *context;
    return {};
  }
};

class FixedLanguage : public InstallerLanguageSource {
 public:
  std::optional<std::u16string> value;
  std::optional<std::u16string> read_installer_language_value() override { return value; }
};

using test::NullEmitter;

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest()
      : dispatcher(std::make_shared<App>(std::make_shared<NullEmitter>()),
                   [](std::function<void()> task) { task(); }) {
    register_shell_commands(dispatcher, services, language);
  }

  std::pair<ReplyStatus, std::string> call(std::string name, Payload payload) {
    std::vector<std::pair<ReplyStatus, std::string>> got;
    EXPECT_TRUE(dispatcher.dispatch(Call{std::move(name), std::move(payload),
                                         Reply([&](ReplyStatus s, std::string t) { got.emplace_back(s, t); })}));
    EXPECT_EQ(got.size(), 1u);
    return got.at(0);
  }
  static Payload j(std::string_view text) { return json::parse(text).value(); }

  test::ScopedCapture capture;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FixedLanguage> language = std::make_shared<FixedLanguage>();
  Dispatcher dispatcher;
};

TEST_F(ShellCommandsTest, AllFiveAreSynchronous) {
  for (auto name : {"installer_language", "app_build_info", "crash_logging_get", "crash_logging_set", "set_ui_context"})
    EXPECT_EQ(dispatcher.runs(name), Runs::Sync) << name;
}

TEST_F(ShellCommandsTest, InformationCommandsIgnoreThePayload) {
  for (const Payload& payload : {j("{}"), j("[1]"), Payload(RawBody{1, 2})}) {
    EXPECT_EQ(call("app_build_info", payload), std::pair(ReplyStatus::Ok, std::string(R"({"testBuild":false})")));
    EXPECT_EQ(call("installer_language", payload), std::pair(ReplyStatus::Ok, std::string("null")));
  }
  language->value = u" 1035 ";
  EXPECT_EQ(call("installer_language", j("{}")).second, R"("fi")");
  language->value = u"1034";
  EXPECT_EQ(call("installer_language", j("{}")).second, "null");
  EXPECT_EQ(NoInstallerLanguage().read_installer_language_value(), std::nullopt);
}

TEST_F(ShellCommandsTest, CrashLoggingSetAndGet) {
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "false");
  EXPECT_EQ(call("crash_logging_set", j(R"({"enabled":true})")), std::pair(ReplyStatus::Ok, std::string("null")));
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "true");
  EXPECT_TRUE(capture.records().empty());

  services->next_failure = SettingsSaveError{SettingsSaveError::Kind::Io, "Permission denied"};
  EXPECT_EQ(call("crash_logging_set", j(R"({"enabled":false})")),
            std::pair(ReplyStatus::Err, std::string(R"({"code":"settings_save_failed","detail":"Permission denied"})")));
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "true");

  services->next_failure = SettingsSaveError{SettingsSaveError::Kind::NoSettingsFile, ""};
  EXPECT_EQ(call("crash_logging_set", j(R"({"enabled":false})")).second,
            R"({"code":"internal","detail":"no settings file"})");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("command"), "crash_logging_set");
  EXPECT_EQ(records[0].field("code"), "settings_save_failed");
}

TEST_F(ShellCommandsTest, SetUiContextReadingFailureIsAnArgumentFailure) {
  EXPECT_EQ(call("set_ui_context", j(R"({"context":{"screen":"eq"}})")).second, "null");
  ASSERT_TRUE(services->stored_context.has_value());

  auto [status, text] = call("set_ui_context", j(R"({"context":{"recent":[]}})"));
  EXPECT_EQ(status, ReplyStatus::Err);
  EXPECT_EQ(json::parse(text).value(),
            "invalid args `context` for command `set_ui_context`: missing field `screen`");
  EXPECT_EQ((*services->stored_context)["screen"], "eq");

  EXPECT_EQ(json::parse(call("set_ui_context", j("{}")).second).value(),
            "invalid args `context` for command `set_ui_context`: command set_ui_context missing required key context");
}

}  // namespace
}  // namespace tamri::api
