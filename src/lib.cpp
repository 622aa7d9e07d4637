// Assembly of the application: what start-up registers before the window opens.
#include "lib.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/shell_commands.h"
#include "platform/build_settings.h"
#include "app_update/https_transport.h"
#include "app_update/staging.h"
#include "audio/default_output.h"
#include "audio/pulse_host.h"
#include "commands/default_output.h"
#include "commands/app_state.h"
#include "commands/close_guard.h"
#include "commands/upgrade.h"
#include "crash/shell_services.h"
#include "device_commands/device_commands.h"
#include "commands/dongle_upgrade_tunnel.h"
#include "dongle/commands.h"
#include "dongle/service.h"
#include "discovery/discovery.h"
#include "dongle/tunnel/tunnel.h"
#include "dongle/tunnel_stream/stream.h"
#include "logging/log.h"
#include "platform/environment.h"
#include "platform/https_client.h"
#include "runtime/task.h"
#include "soundscape/commands.h"
#include "transport/bluez_quit.h"
#include "soundscape/player_commands.h"
#include "soundscape/soundscapes.h"
#include "leaderboard/leaderboard.h"
#include "platform/folders.h"
#include "presets_store/presets_store.h"
#include "report/report.h"

namespace tamri {
namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib";
using logging::field;
}  // namespace

bool DispatcherRouter::dispatch(const std::string& name, shell::Payload payload, shell::ReplyHandle reply) {
  // A name the table lacks is left to the shell, which answers "Command {} not found";
  // no reply of ours may be made (an unsent one answers when it goes).
  if (!dispatcher_.has(name)) return false;
  api::Reply deliver([reply](api::ReplyStatus status, std::string text) {
    if (status == api::ReplyStatus::Ok)
      reply.resolve(std::move(text));
    else
      reply.reject(std::move(text));
  });
  // The bridge has bounded the text's size and depth; the text goes along for commands
  // that read an argument as the page wrote it.
  if (payload.is_bytes())
    return dispatcher_.dispatch(api::Call{name, std::move(payload.bytes), std::move(deliver)});
  return dispatcher_.dispatch(api::json_call(name, std::move(payload.json), std::move(deliver)));
}

bool UpgradeCloseGuard::refuse_close() { return commands::refuse_during_upgrade(app_, "window close"); }

bool UpgradeCloseGuard::refuse_exit(std::optional<int> code) {
  // An exit with a code (a restart) is never refused.
  return !code && commands::refuse_during_upgrade(app_, "quit");
}

Application build_application(shell::EventEmitter& page_events, api::Spawn spawn, runtime::Executor executor,
                              std::shared_ptr<commands::BluetoothSide> bluetooth, commands::ConnectionOptions options) {
  Application built;
  // The shell's emitter outlives the application: shared without ownership.
  std::shared_ptr<api::EventEmitter> events(&page_events, [](shell::EventEmitter*) {});
  built.app = std::make_shared<api::App>(events);
  built.app->states().manage(std::make_shared<commands::AppState>());
  built.app->states().manage(std::make_shared<session::SessionManager>());
  built.app->states().manage(std::make_shared<app_update::StagingUpdate>());
  built.app->states().manage(std::make_shared<presets_store::PresetStore>());
  soundscape::SoundscapeOptions soundscape_options;
  soundscape_options.spawn = [executor](boost::asio::awaitable<void> task) { runtime::spawn(executor, std::move(task)); };
  auto soundscapes = std::make_shared<soundscape::Soundscapes>(std::move(soundscape_options));
  soundscape::install_player(*soundscapes, built.app->event_sink());
  built.app->states().manage(soundscapes);
  // The dongles' tunnels: one registry shared by the dongle service (set up later by
  // setup_dongles) and the headset update's dongle road.
  auto tunnels = std::make_shared<dongle::tunnel::TunnelService>(executor, dongle::tunnel_stream::with_stream_mode({}));
  built.app->states().manage(tunnels);
  built.dispatcher = std::make_unique<api::Dispatcher>(built.app, std::move(spawn), executor);
  auto folders = std::make_shared<const platform::LinuxFolders>();
  presets_store::register_commands(*built.dispatcher, folders);
  report::register_commands(*built.dispatcher, report::https_relay_post(std::string(platform::kFeedbackRelayOrigin) + "/",
                                                                          report::relay_client_options()));
  leaderboard::register_commands(
      *built.dispatcher,
      leaderboard::https_board_get(std::string(platform::kStorageOrigin) + std::string(leaderboard::kBoardPath),
                                   leaderboard::board_client_options()));
  auto update_builder = [] { return app_update::configured_updater_builder(app_update::https_update_transport()); };
  app_update::StagingServices staging;
  staging.builder = update_builder;
  app_update::register_commands(*built.dispatcher, std::move(staging));
  built.updater = std::make_shared<app_update::UpdaterPlugin>(update_builder, events, executor);
  api::register_shell_commands(*built.dispatcher, std::make_shared<crash::CrashShellServices>(),
                               std::make_shared<api::DesktopLanguage>(platform::process_environment()));
  commands::register_default_output_command(*built.dispatcher, [] { return audio::default_output_hardware_id(); });
  commands::register_connection_commands(
      *built.dispatcher, std::make_shared<commands::ConnectionCommands>(std::move(bluetooth), std::move(options)));
  commands::UpgradeOptions upgrade_options;
  upgrade_options.tunnel = std::make_shared<commands::DongleUpgradeTunnel>(tunnels->registry());
  commands::register_upgrade_commands(*built.dispatcher,
                                      std::make_shared<commands::UpgradeCommands>(std::move(upgrade_options)));
  device_commands::register_device_commands(*built.dispatcher);
  soundscape::register_soundscape_commands(*built.dispatcher);
  soundscape::register_player_commands(*built.dispatcher);
  dongle::register_dongle_commands(*built.dispatcher);
  built.router = std::make_unique<DispatcherRouter>(*built.dispatcher);
  built.guard = std::make_unique<UpgradeCloseGuard>(*built.app);
  return built;
}

void shut_down(runtime::Runtime& runtime) {
  discovery::end_inquiries();
  // A pairing, a listing or a connection to the system bus waits for no peer either, and
  // nothing waits for the sound server (the default output's query, the player's pause).
  transport::end_bluez_calls();
  audio::end_pulse_waits();
  // A transfer waits for no server once the program quits: the tasks and threads that
  // wait for one see it cancelled at once.
  if (!platform::end_all_transfers(std::chrono::seconds(5))) TLOG_WARN("transfers still running at quit");
  runtime.stop();
  if (const auto& left = runtime.left_behind(); !left.empty())
    TLOG_WARN("blocking calls left running at quit", field("calls", fmt::format("{}", fmt::join(left, ", "))));
}

void setup_dongles(api::App& app, runtime::Executor executor) {
  dongle::DongleSetupParts parts;
  const platform::ProcessEnvironment environment;
  parts.hid_contexts = dongle::program_hid_contexts(environment);
#ifdef TAMRI_TEST_SEAMS
  // A window test waits for a dongle update's answers as long as it names (milliseconds),
  // not the minute a real dongle is given.
  if (const auto wait = environment.get("TAMRI_TEST_DONGLE_UPDATE_WAIT_MS")) {
    int ms = 0;
    const auto [end, ec] = std::from_chars(wait->data(), wait->data() + wait->size(), ms);
    if (ec == std::errc() && end == wait->data() + wait->size() && ms > 0)
      parts.options.driver.io_timeout = std::chrono::milliseconds(ms);
  }
#endif
  parts.events = app.event_sink();
  parts.package_version = TAMRI_APP_VERSION;
  // The program's resources lie beside the executable, or in the installed program's
  // share folder; no dongle firmware is shipped there yet, so the bucket is the only
  // source until a build adds a "dongle-firmware" folder.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) parts.resource_folder = platform::resource_folder(exe);
  parts.load_firmware_public_key = []() -> expected<firmware::FirmwarePublicKey, std::string> {
    auto key = dongle::load_firmware_public_key();
    if (!key) return unexpected(firmware::to_string(key.error()));
    return std::move(*key);
  };
  parts.build_firmware_http_client = [](std::string_view version) {
    return dongle::build_firmware_http_client(version);
  };
  auto tunnels = app.states().get<dongle::tunnel::TunnelService>();
  if (!tunnels)
    tunnels = std::make_shared<dongle::tunnel::TunnelService>(executor, dongle::tunnel_stream::with_stream_mode({}));
  parts.options.tunnels = std::move(tunnels);
  auto service = dongle::setup_dongle(std::move(parts));
  service->set_headset_busy_probe([&app] { return commands::headset_busy_probe(app); });
  app.states().manage<dongle::DongleService>(service);
  app.states().manage<dongle::DongleUpgradeGate>(service);
  app.states().manage<commands::DongleSide>(service);
  runtime::spawn(executor, dongle::watch_dongles(service));  // the handle is dropped: it runs for good
}

}  // namespace tamri
