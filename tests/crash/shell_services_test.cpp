// The shell's settings commands against the real settings file and interface-context store.
#include <gtest/gtest.h>

#include "api/dispatcher.h"
#include "api/shell_commands.h"
#include "crash/settings.h"
#include "crash/shell_services.h"
#include "crash/ui_context.h"
#include "platform/folders.h"
#include "support/scratch.h"

namespace tamri::crash {
namespace {

class NullEmitter : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

std::string call(api::Dispatcher& dispatcher, std::string name, std::string_view args) {
  std::string reply;
  EXPECT_TRUE(dispatcher.dispatch(api::Call{std::move(name), json::parse(args).value(),
                                            api::Reply([&](api::ReplyStatus, std::string text) { reply = text; })}));
  return reply;
}

TEST(CrashShellServices, SettingsCommandsWriteTheFileAndSurviveARestart) {
  test::ScratchDir dir;
  platform::FixedFolders folders(dir / "roaming", dir / "local", dir / "downloads");
  settings_store().init(folders);
  api::Dispatcher dispatcher(std::make_shared<api::App>(std::make_shared<NullEmitter>()),
                             [](std::function<void()> task) { task(); });
  api::register_shell_commands(dispatcher, std::make_shared<CrashShellServices>(),
                               std::make_shared<api::NoInstallerLanguage>());

  EXPECT_EQ(call(dispatcher, "crash_logging_set", R"({"enabled":true})"), "null");
  EXPECT_EQ(call(dispatcher, "crash_logging_get", "{}"), "true");

  SettingsStore restarted;
  restarted.init(folders);
  EXPECT_TRUE(restarted.crash_logging());

  EXPECT_EQ(call(dispatcher, "set_ui_context", R"({"context":{"screen":"eq","locale":"fi"}})"), "null");
  EXPECT_EQ(current_ui_context()->screen, "eq");
  EXPECT_EQ(call(dispatcher, "set_ui_context", R"({"context":{"screen":7}})").substr(0, 61),
            R"("invalid args `context` for command `set_ui_context`: invalid)");
  EXPECT_EQ(current_ui_context()->screen, "eq");

  EXPECT_EQ(call(dispatcher, "crash_logging_set", R"({"enabled":false})"), "null");
}

}  // namespace
}  // namespace tamri::crash
