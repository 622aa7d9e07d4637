// Assembly of the application: what start-up registers before the window opens.
#include "lib.h"

#include "api/close_guard.h"
#include "api/shell_commands.h"
#include "commands/app_state.h"
#include "crash/shell_services.h"
#include "dongle/commands.h"
#include "dongle/service.h"
#include "platform/environment.h"
#include "runtime/task.h"
#include "soundscape/commands.h"
#include "soundscape/soundscapes.h"

namespace tamri {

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

Application build_application(shell::EventEmitter& page_events, api::Spawn spawn, runtime::Executor executor,
                              std::shared_ptr<commands::BluetoothSide> bluetooth, commands::ConnectionOptions options) {
  Application built;
  // The shell's emitter outlives the application: shared without ownership.
  built.app = std::make_shared<api::App>(std::shared_ptr<shell::EventEmitter>(&page_events, [](shell::EventEmitter*) {}));
  built.app->states().manage(std::make_shared<commands::AppState>());
  built.app->states().manage(std::make_shared<session::SessionManager>());
  soundscape::SoundscapeOptions soundscape_options;
  soundscape_options.spawn = [executor](boost::asio::awaitable<void> task) { runtime::spawn(executor, std::move(task)); };
  built.app->states().manage(std::make_shared<soundscape::Soundscapes>(std::move(soundscape_options)));
  built.dispatcher = std::make_unique<api::Dispatcher>(built.app, std::move(spawn), std::move(executor));
  api::register_shell_commands(*built.dispatcher, std::make_shared<crash::CrashShellServices>(),
                               std::make_shared<api::NoInstallerLanguage>());
  commands::register_connection_commands(
      *built.dispatcher, std::make_shared<commands::ConnectionCommands>(std::move(bluetooth), std::move(options)));
  soundscape::register_soundscape_commands(*built.dispatcher);
  dongle::register_dongle_commands(*built.dispatcher);
  built.router = std::make_unique<DispatcherRouter>(*built.dispatcher);
  built.guard = std::make_unique<UpgradeCloseGuard>(*built.app);
  return built;
}

void setup_dongles(api::App& app, runtime::Executor executor) {
  dongle::DongleSetupParts parts;
  parts.hid_contexts = dongle::program_hid_contexts(platform::ProcessEnvironment());
  parts.events = app.event_sink();
  parts.package_version = TAMRI_APP_VERSION;
  // The firmware key, the resource folder and the HTTPS client of the dongle firmware
  // update are not part of this build yet: set-up then logs that updates are disabled
  // and that only the bundle is used.
  parts.load_firmware_public_key = []() -> expected<std::vector<std::uint8_t>, std::string> {
    return unexpected(std::string("no dongle firmware key in this build"));
  };
  parts.build_firmware_http_client =
      [](std::string_view) -> expected<std::shared_ptr<dongle::FirmwareFetcher>, std::string> {
    return unexpected(std::string("HTTP client: not available in this build"));
  };
  auto service = dongle::setup_dongle(std::move(parts));
  service->set_headset_busy_probe([&app] { return api::headset_busy_probe(app); });
  app.states().manage<dongle::DongleService>(service);
  app.states().manage<api::DongleUpgradeGate>(service);
  app.states().manage<commands::DongleSide>(service);
  runtime::spawn(executor, dongle::watch_dongles(service));  // the handle is dropped: it runs for good
}

}  // namespace tamri
