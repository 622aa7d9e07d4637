// Assembly of the application: what start-up registers before the window opens.
#include "lib.h"

#include "api/close_guard.h"
#include "api/shell_commands.h"
#include "audio/default_output.h"
#include "commands/default_output.h"
#include "commands/app_state.h"
#include "crash/shell_services.h"

namespace tamri {

expected<void, std::string> PageEventEmitter::emit(std::string_view event, const json::OrderedValue& payload) {
  if (!page_.emit(event, json::dump(payload))) return unexpected(std::string("the page cannot receive events"));
  return {};
}

bool DispatcherRouter::dispatch(const std::string& name, shell::Payload payload, shell::ReplyHandle reply) {
  // A name the table lacks is left to the shell, which answers "Command {} not found";
  // no reply of ours may be made (an unsent one answers when it goes).
  if (!dispatcher_.runs(name)) return false;
  api::Payload args;
  if (payload.is_bytes()) {
    args = std::move(payload.bytes);
  } else {
    // The bridge only forwards what the page's JSON.stringify made, so this holds;
    // anything else is read as no arguments and fails argument reading.
    auto parsed = json::parse(payload.json);
    args = parsed ? std::move(*parsed) : json::Value();
  }
  api::Reply deliver([reply](api::ReplyStatus status, std::string text) {
    if (status == api::ReplyStatus::Ok)
      reply.resolve(std::move(text));
    else
      reply.reject(std::move(text));
  });
  return dispatcher_.dispatch(api::Call{name, std::move(args), std::move(deliver)});
}

bool UpgradeCloseGuard::refuse_close() { return api::refuse_during_upgrade(app_, "window close"); }

bool UpgradeCloseGuard::refuse_exit(std::optional<int> code) {
  // An exit with a code (a restart) is never refused.
  return !code && api::refuse_during_upgrade(app_, "quit");
}

Application build_application(shell::EventEmitter& page_events, api::Spawn spawn) {
  Application built;
  built.app = std::make_shared<api::App>(std::make_shared<PageEventEmitter>(page_events));
  built.app->states().manage(std::make_shared<commands::AppState>());
  built.dispatcher = std::make_unique<api::Dispatcher>(built.app, std::move(spawn));
  api::register_shell_commands(*built.dispatcher, std::make_shared<crash::CrashShellServices>(),
                               std::make_shared<api::NoInstallerLanguage>());
  commands::register_default_output_command(*built.dispatcher, [] { return audio::default_output_hardware_id(); });
  built.router = std::make_unique<DispatcherRouter>(*built.dispatcher);
  built.guard = std::make_unique<UpgradeCloseGuard>(*built.app);
  return built;
}

}  // namespace tamri
