// The shell's settings commands against the real settings file and interface-context store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "api/dispatcher.h"
#include "api/shell_commands.h"
#include "crash/shell_services.h"
#include "crash/ui_context.h"
#include "platform/folders.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "support/dispatch_call.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::crash {
namespace {

using test::NullEmitter;

// Waits for the call's reply: the settings file is written as a task.
std::string call(api::Dispatcher& dispatcher, std::string name, std::string_view args) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto reply = promise->get_future();
  // The parsed payload keeps the last of a repeated key, the text all of them, as the
  // shell hands them over.
  auto parsed = nlohmann::json::parse(args);
  EXPECT_TRUE(dispatcher.dispatch(api::Call{
      std::move(name), parsed,
      api::Reply([promise](api::ReplyStatus, std::string text) { promise->set_value(std::move(text)); }),
      std::string(args)}));
  if (reply.wait_for(test::scaled(std::chrono::seconds(10))) != std::future_status::ready) return "<no reply>";
  return reply.get();
}

TEST(CrashShellServices, SettingsCommandsWriteTheFileAndSurviveARestart) {
  test::ScratchDir dir;
  platform::FixedFolders folders(dir / "roaming", dir / "local", dir / "downloads");
  settings::settings_store().init(folders);
  runtime::Runtime rt;
  api::Dispatcher dispatcher(std::make_shared<api::App>(std::make_shared<NullEmitter>()),
                             [](std::function<void()> task) { task(); }, rt.executor());
  api::register_shell_commands(dispatcher, std::make_shared<CrashShellServices>(),
                               std::make_shared<api::NoInstallerLanguage>());

  EXPECT_EQ(call(dispatcher, "crash_logging_set", R"({"enabled":true})"), "null");
  EXPECT_EQ(call(dispatcher, "crash_logging_get", "{}"), "true");

  settings::SettingsStore restarted;
  restarted.init(folders);
  EXPECT_TRUE(restarted.crash_logging());

  EXPECT_EQ(call(dispatcher, "set_ui_context", R"({"context":{"screen":"eq","locale":"fi"}})"), "null");
  EXPECT_EQ(current_ui_context()->screen, "eq");
  EXPECT_EQ(call(dispatcher, "set_ui_context", R"({"context":{"screen":7}})").substr(0, 61),
            R"("invalid args `context` for command `set_ui_context`: invalid)");
  EXPECT_EQ(current_ui_context()->screen, "eq");
  // A member given twice refuses the argument, also where the parsed payload would
  // have kept only the last.
  EXPECT_EQ(call(dispatcher, "set_ui_context", R"({"context":{"screen":"a","locale":"de","screen":"b"}})"),
            R"("invalid args `context` for command `set_ui_context`: duplicate field `screen`")");
  EXPECT_EQ(current_ui_context()->screen, "eq");
  EXPECT_EQ(call(dispatcher, "set_ui_context", R"({"context":{"screen":"a","x":{"k":1,"k":2}}})"), "null");
  EXPECT_EQ(current_ui_context()->screen, "a");

  EXPECT_EQ(call(dispatcher, "crash_logging_set", R"({"enabled":false})"), "null");
}

}  // namespace
}  // namespace tamri::crash
