// Entry point: assembles the application on the desktop shell and hands it the main
// thread until the program exits.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include "app_update/updater.h"
#include "app_update/version_marker.h"
#include "commands/bluez_bluetooth.h"
#include "crash/crash.h"
#include "lib.h"
#include "logging/fatal_trace.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/folder_shares.h"
#include "platform/folders.h"
#include "platform/private_files.h"
#include "runtime/runtime.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "soundscape/setup.h"
#include "soundscape/storage.h"

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib";
using tamri::logging::display;
using tamri::logging::field;

// "TAMRI-COMMIT:" and the commit the program was built from (40 zeros outside a checkout).
#ifdef TAMRI_BUILD_ID
constexpr std::string_view kBuildId = TAMRI_BUILD_ID;
#else
constexpr std::string_view kBuildId = "TAMRI-COMMIT:0000000000000000000000000000000000000000";
#endif
static_assert(kBuildId.size() == 53, "the build identifier is TAMRI-COMMIT: and 40 hex digits");

// "TAMRI-VERSION:" and the program's version, ended by a NUL: the self-updater of the
// build that runs reads it from this file, once its signature has verified, before it
// installs it. Kept in the file although nothing here reads it.
[[gnu::used]] constexpr char kVersionMarker[] = TAMRI_VERSION_MARKER_PREFIX TAMRI_APP_VERSION;

// The program's folders, judged once at start by the folder rule: under one that fails it
// (a folder on the way that another user owns, or that everyone may write and is not
// sticky where others can reach it) nothing of the program's is made, read or written,
// and every save there answers an error that names it; the log says so here, once. A
// folder on the way that the user shares for writing (a group of others, an access list)
// is used, and said once too; so are the folders the user's own links lead to, at the
// soundscapes' name and at the files in the program's folders (the settings, the presets,
// the day's log linked from a dotfiles folder).
void warn_of_folders(const tamri::platform::LinuxFolders& folders) {
  std::vector<tamri::platform::ProgramFolder> own;
  for (const auto& folder : {folders.roaming_data(), folders.local_data(), folders.cache()}) {
    if (!folder) continue;
    own.push_back({*folder, *folder});
    if (auto judged = tamri::platform::judge_path(*folder); !judged)
      TLOG_WARN("folder refused", display("path", folder->string()), display("error", judged.error().message()));
  }
  if (auto local = folders.local_data()) {
    own.push_back({*local / std::string(tamri::soundscape::kSoundscapesFolder), *local});
    own.push_back({tamri::logging::log_folder_in(*local), *local});
  }
  // The crash reports' folder, as the crash hooks fixed it at start.
  std::vector<std::filesystem::path> theirs;
  if (auto reports = tamri::crash::crash_report_folder()) theirs.push_back(*reports);
  for (const auto& shared : tamri::platform::shared_folders(own, theirs))
    TLOG_WARN("folder shared for writing", display("path", shared.folder.string()),
              display("writable_by", shared.writers));
}

// The program's own folders, for every road to judge as its own whatever the layout
// (the local data inside the settings folder when the two bases are one).
void claim_program_folders(const tamri::platform::LinuxFolders& folders) {
  std::vector<std::filesystem::path> own;
  for (const auto& folder : {folders.roaming_data(), folders.local_data(), folders.cache()})
    if (folder) own.push_back(*folder);
  tamri::platform::set_program_folders(own);
}

// The set-up hook: runs once on the main thread after the window "main" exists and
// before the page's first command is served. Each step leaves its own service degraded
// on failure; start-up always goes on.
void setup_app(tamri::api::App& app, tamri::runtime::Executor executor) {
  const tamri::platform::LinuxFolders folders;
  // 1. Logging; the program goes on without a log file when it cannot start.
  if (auto logged = tamri::logging::init_logging(folders); !logged)
    std::fprintf(stderr, "log init failed (continuing without a log file): %s\n", logged.error().c_str());
  // A termination signal (the desktop session ending, Ctrl+C in a terminal) still ends
  // the program at once, but not before the log's last records are on disk.
  tamri::logging::install_termination_flush();
  // 2. The crash-logging setting and the crash hooks.
  tamri::crash::init_crash_reporting(folders, {std::string(tamri::shell::kVersion), std::string(kBuildId)});
  // 3. The start line, the folders the folder rule refuses and those the user shares.
  TLOG_INFO("tamri app started", field("version", tamri::shell::kVersion), field("build", kBuildId));
  warn_of_folders(folders);
  // 4. The soundscape catalogue, first-run marks, and the task that moves old downloads
  //    and then refreshes the manifest.
  tamri::soundscape::setup_soundscapes(app);
  // 5.-8. The dongle service, the headset-busy probe, the service managed, the watcher.
  tamri::setup_dongles(app, std::move(executor));
}

}  // namespace

int main(int argc, char** argv) {
  // Two allocator arenas for every thread rather than one per thread: an idle program
  // keeps dozens of threads (the engine's among them), and each arena holds on to what
  // its thread once freed.
  mallopt(M_ARENA_MAX, 2);
  tamri::shell::prepare_engine();
  tamri::shell::ShellOptions options;
  tamri::shell::read_switches(argc, argv, options);
  // Before any road opens them: the single instance's folder and the page's folders too.
  claim_program_folders(tamri::platform::LinuxFolders{});
  // build_application makes the managed states, each empty, and the command table; the
  // table is plugged in as options.router (a DispatcherRouter over api::Dispatcher::dispatch,
  // its events going out through tamri::shell::page_events()) and the close guard as
  // options.guard (UpgradeCloseGuard: refuse_close is refuse_during_upgrade("window close"),
  // refuse_exit(code) is !code && refuse_during_upgrade("quit")).
  // One runtime thread runs every asynchronous command, one task per call; their
  // blocking work goes to its blocking pool, their waits on a server to its network pool.
  // A call still running on either at the end is left behind after a while (it waits on
  // a peer that does not answer and cannot be interrupted): long enough for the calls
  // that their own time-out bounds, a call to bluetoothd's 5 s among them.
  tamri::runtime::Runtime runtime(tamri::runtime::RuntimeOptions{.blocking_grace = std::chrono::seconds(6)});
  if (const auto refused = runtime.refused()) {
    // Nothing of the program could run: the start ends, as the shell's own start does
    // when the system refuses its first thread.
    std::fprintf(stderr, "unable to start the runtime thread: %s\n", refused.message().c_str());
    return 101;
  }
  auto application = tamri::build_application(
      tamri::shell::page_events(),
      [&runtime](std::function<void()> work) {
        runtime.spawn([work = std::move(work)]() -> boost::asio::awaitable<void> {
          work();
          co_return;
        });
      },
      runtime.executor(), std::make_shared<tamri::commands::BluezBluetooth>(), tamri::commands::ConnectionOptions{});
  // An update replaces the file at this path; /proc/self/exe then names the old one.
  tamri::app_update::record_executable_path();
  options.updater = [updater = application.updater](std::string_view command, const tamri::shell::Payload& payload,
                                                     const tamri::shell::ReplyHandle& reply) {
    return updater->run(command, payload, reply);
  };
  options.router = application.router.get();
  options.guard = application.guard.get();
  options.setup = [app = application.app, executor = runtime.executor()](tamri::shell::Shell&) {
    setup_app(*app, executor);
  };
  const int code = tamri::shell::run(argc, argv, std::move(options));
  // The window is gone. Every task and work thread ends (a download, a manifest refresh,
  // an update, a dongle job, a Bluetooth search) while the application it works on is
  // still whole; the states go afterwards.
  tamri::shut_down(runtime);
  // From here an exit is the program's own: every other one is logged as abnormal.
  tamri::logging::note_orderly_end();
  TLOG_INFO("tamri app ended", field("code", code));
  if (!runtime.left_behind().empty()) {
    // A call left behind ends, if ever, on a thread that nothing joins, and may then touch
    // the application, the runtime or a library's state: none of them is destroyed, and
    // no exit handler or static destructor runs. The log and the output are written first.
    tamri::logging::flush_log_at_exit();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
