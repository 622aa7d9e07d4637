// The shell's own commands: installer language, build info and the settings commands
// as the dispatcher answers them.
#include <gtest/gtest.h>

#include "api/shell_commands.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "runtime/runtime.h"
#include "support/capture_sink.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/time_scale.h"

namespace tamri::api {
namespace {

// The desktop's language from the locale variables, in their order of precedence.
TEST(DesktopLanguage, LocaleVariablesInTheirOrder) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  // Each row pairs the variables that are set with the language expected from them. In these rows
  // only en, de and fi are taken and others give nothing: with LANGUAGE "sv:fr" neither entry is
  // known, so LC_ALL's fi_FI decides and the answer is "fi". LANGUAGE alone, as in the last row,
  // gives nothing either, since no locale stands behind it.
  const std::vector<std::pair<Vars, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{{"LANG", "fi_FI.UTF-8"}}, "fi"},
      {{{"LANG", "de_AT.UTF-8@euro"}}, "de"},
      {{{"LANG", "en"}}, "en"},
      {{{"LANG", "fr_FR.UTF-8"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "defr_XX"}}, std::nullopt},  // the language part is compared whole
      // LC_MESSAGES before LANG, LC_ALL before both; an empty variable counts as unset.
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "fi_FI.UTF-8"}}, "fi"},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "fi_FI.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", ""}, {"LC_ALL", ""}}, "en"},
      // The effective locale decides: a lower variable is not a fallback for it.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, std::nullopt},
      // LANGUAGE's list comes first, its first known entry wins; the locale after it.
      {{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", "fi:de"}}, "fi"},
      {{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", "fr_FR:de_DE"}}, "de"},
      {{{"LC_ALL", "fi_FI.UTF-8"}, {"LANGUAGE", "sv:fr"}}, "fi"},
      {{{"LANG", "fi_FI.UTF-8"}, {"LANGUAGE", ""}}, "fi"},
      // As gettext does, LANGUAGE counts for nothing under the C locale.
      {{{"LANG", "C"}, {"LANGUAGE", "de"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "fi_FI.UTF-8"}, {"LANGUAGE", "de"}}, std::nullopt},
      {{{"LANGUAGE", "de"}}, std::nullopt},
  };
  for (const auto& [vars, language] : cases) {
    platform::MapEnvironment env(vars);
    std::string shown;
    // The rows have no names, so the variables themselves go into the failure message to tell
    // which one failed.
    for (const auto& [k, v] : vars) shown += k + "=" + v + " ";
    EXPECT_EQ(DesktopLanguage(env).language(), language) << shown;
  }
}

// Keeps the settings in memory in place of a file, so a test can read what a command stored and
// choose when a save fails.
class FakeServices : public ShellServices {
 public:
  bool flag = false;
  // Stays in force once set: set_crash_logging does not clear it, so further saves fail the same
  // way until the test assigns another value or resets it.
  std::optional<SettingsSaveError> next_failure;
  std::optional<json::Value> stored_context;

  bool crash_logging_enabled() override { return flag; }
  expected<void, SettingsSaveError> set_crash_logging(bool enabled) override {
    // Returns before the flag is written, so a failed save leaves the former value for
    // crash_logging_get to report.
    if (next_failure) return unexpected(*next_failure);
    flag = enabled;
    return {};
  }
  // The context is stored only after it parses and has a readable screen, so a refused one leaves
  // the earlier one in place. The outer result of read_optional carries a reading error and the
  // inner optional an absent field, hence the two checks.
  expected<void, json::Error> set_ui_context(std::string_view context_text) override {
    auto context = json::parse(context_text);
    if (!context) return unexpected(context.error());
    auto screen = json::read_optional<std::string>(*context, "screen");
    if (!screen) return unexpected(screen.error());
    if (!*screen) return unexpected(json::missing_field("screen"));
    stored_context = *context;
    return {};
  }
};

class FixedLanguage : public InstallerLanguageSource {
 public:
  // Read on each call of language(), so a test may change it after the commands are registered.
  std::optional<std::string> value;
  std::optional<std::string> language() override { return value; }
};

using test::NullEmitter;

// Registers the shell commands on a real dispatcher over the two fakes. The fixture keeps its own
// pointers to them, through which the tests set up state and look at the results.
class ShellCommandsTest : public ::testing::Test {
 protected:
  // A task handed to the dispatcher's first function runs on the spot in the calling thread, with
  // no event loop needed.
  ShellCommandsTest()
      : dispatcher(std::make_shared<App>(std::make_shared<NullEmitter>()),
                   [](std::function<void()> task) { task(); }, rt.executor()) {
    register_shell_commands(dispatcher, services, language);
  }
  // This body runs before the members are destroyed, so the runtime stops while the dispatcher and
  // the services still exist.
  ~ShellCommandsTest() override { rt.stop(); }

  // The call's one reply comes through the future.
  std::future<std::pair<ReplyStatus, std::string>> send(std::string name, Payload payload) {
    // The reply shares ownership of the promise, so it stays valid if the answer comes after this
    // function has returned. A second reply to the same call would make set_value throw.
    auto promise = std::make_shared<std::promise<std::pair<ReplyStatus, std::string>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatcher.dispatch(Call{std::move(name), std::move(payload), Reply([promise](ReplyStatus s, std::string t) {
                                           promise->set_value({s, std::move(t)});
                                         })}));
    return future;
  }
  std::pair<ReplyStatus, std::string> call(std::string name, Payload payload) {
    auto answer = send(std::move(name), std::move(payload));
    // The bounded wait turns a lost reply into a failed comparison instead of a test that hangs.
    if (answer.wait_for(test::scaled(std::chrono::seconds(10))) != std::future_status::ready)
      return {ReplyStatus::Err, "<no reply>"};
    return answer.get();
  }
  static Payload j(std::string_view text) { return json::parse(text).value(); }

  runtime::Runtime rt;  // constructed first: the dispatcher runs its coroutine commands there
  test::ScopedCapture capture;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FixedLanguage> language = std::make_shared<FixedLanguage>();
  Dispatcher dispatcher;
};

// Every shell command runs at once in the dispatcher's thread, the settings file's
// write too: each call has its answer when it returns, so calls are saved in their order.
TEST_F(ShellCommandsTest, EveryCommandAnswersBeforeItReturns) {
  for (auto name : {"installer_language", "app_build_info", "crash_logging_get", "crash_logging_set", "set_ui_context"})
    EXPECT_EQ(dispatcher.runs(name), Runs::Sync) << name;
  auto on = send("crash_logging_set", j(R"({"enabled":true})"));
  // A wait of zero only asks whether the answer is there already; a longer one would also pass for
  // a reply that came later.
  EXPECT_EQ(on.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto off = send("crash_logging_set", j(R"({"enabled":false})"));
  EXPECT_EQ(off.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(on.get(), std::pair(ReplyStatus::Ok, std::string("null")));
  EXPECT_EQ(off.get(), std::pair(ReplyStatus::Ok, std::string("null")));
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "false");
}

// Calls sent without waiting for the one before, and one after the other: each gives
// back its hold on the services, and the last call's value is the one kept.
TEST_F(ShellCommandsTest, RepeatedSwitchingGivesBackTheServices) {
  // Taken before the first call, so it counts the fixture's own pointer and whatever the
  // registration holds; the count must come back to this number.
  const long held = services.use_count();
  std::vector<std::future<std::pair<ReplyStatus, std::string>>> answers;
  for (bool enabled : {true, false, true, false, true})
    answers.push_back(send("crash_logging_set", j(enabled ? R"({"enabled":true})" : R"({"enabled":false})")));
  for (auto& answer : answers) {
    // Must be an ASSERT: get() on a future that is not ready would block without limit.
    ASSERT_EQ(answer.wait_for(test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::pair(ReplyStatus::Ok, std::string("null")));
  }
  // The round above ended on true, and this one passes through false and ends on true again, which
  // is the value read back below.
  for (bool enabled : {false, true, false, true})
    EXPECT_EQ(call("crash_logging_set", j(enabled ? R"({"enabled":true})" : R"({"enabled":false})")).second, "null");
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "true");
  EXPECT_EQ(call("set_ui_context", j(R"({"context":{"screen":"settings"}})")).second, "null");
  // Polled rather than compared once, since a hold may be dropped a little after the answer has
  // been read.
  EXPECT_TRUE(test::eventually([&] { return services.use_count() == held; })) << services.use_count() << " for " << held;
}

TEST_F(ShellCommandsTest, InformationCommandsIgnoreThePayload) {
  // An object, an array and raw bytes: a command that takes no arguments must not refuse a payload
  // for its shape.
  for (const Payload& payload : {j("{}"), j("[1]"), Payload(RawBody{1, 2})}) {
    EXPECT_EQ(call("app_build_info", payload), std::pair(ReplyStatus::Ok, std::string(R"({"testBuild":false})")));
    EXPECT_EQ(call("installer_language", payload), std::pair(ReplyStatus::Ok, std::string("null")));
  }
  // Changed after registration and after earlier calls, so the answer shows that the source is
  // asked anew and not remembered.
  language->value = "fi";
  EXPECT_EQ(call("installer_language", j("{}")).second, R"("fi")");
  language->value.reset();
  EXPECT_EQ(call("installer_language", j("{}")).second, "null");
  EXPECT_EQ(NoInstallerLanguage().language(), std::nullopt);
}

TEST_F(ShellCommandsTest, CrashLoggingSetAndGet) {
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "false");
  EXPECT_EQ(call("crash_logging_set", j(R"({"enabled":true})")), std::pair(ReplyStatus::Ok, std::string("null")));
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "true");
  // Successful calls log nothing, so the two records counted at the end come from the two failures
  // below.
  EXPECT_TRUE(capture.records().empty());

  services->next_failure = SettingsSaveError{SettingsSaveError::Kind::Io, "Permission denied"};
  EXPECT_EQ(call("crash_logging_set", j(R"({"enabled":false})")),
            std::pair(ReplyStatus::Err, std::string(R"({"code":"settings_save_failed","detail":"Permission denied"})")));
  EXPECT_EQ(call("crash_logging_get", j("{}")).second, "true");

  // The kind of failure picks the code: Io gave settings_save_failed, while a missing settings
  // file is answered as internal.
  services->next_failure = SettingsSaveError{SettingsSaveError::Kind::NoSettingsFile, ""};
  EXPECT_EQ(call("crash_logging_set", j(R"({"enabled":false})")).second,
            R"({"code":"internal","detail":"no settings file"})");

  // One record for each failed save, in call order; the size is asserted first because the lines
  // below index into the list.
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("command"), "crash_logging_set");
  EXPECT_EQ(records[0].field("code"), "settings_save_failed");
}

TEST_F(ShellCommandsTest, SetUiContextReadingFailureIsAnArgumentFailure) {
  // Stores a good context first, so that the refused one below has something it could wrongly
  // overwrite.
  EXPECT_EQ(call("set_ui_context", j(R"({"context":{"screen":"eq"}})")).second, "null");
  ASSERT_TRUE(services->stored_context.has_value());

  auto [status, text] = call("set_ui_context", j(R"({"context":{"recent":[]}})"));
  EXPECT_EQ(status, ReplyStatus::Err);
  // The error text is itself a JSON string, so it is parsed before it is compared with the plain
  // message.
  EXPECT_EQ(json::parse(text).value(),
            "invalid args `context` for command `set_ui_context`: missing field `screen`");
  EXPECT_EQ((*services->stored_context)["screen"], "eq");

  // Without the context key the message names the key itself, where the call above named a field
  // inside it.
  EXPECT_EQ(json::parse(call("set_ui_context", j("{}")).second).value(),
            "invalid args `context` for command `set_ui_context`: command set_ui_context missing required key context");
}

}  // namespace
}  // namespace tamri::api
