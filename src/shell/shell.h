// The desktop shell: the window "main" with its web view, the page served from the
// embedded table, the command bridge, events, single instance, link opener and
// restart. `run` owns the main thread until the program exits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/router.h"

namespace tamri::shell {

// What the set-up hook and the program's commands may ask of the running shell.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual EventEmitter& events() = 0;
  // Restores, shows and focuses the window "main", if it exists.
  virtual void focus_main_window() = 0;
  // An exit request; with a code it is not the guard's to refuse.
  virtual void request_exit(std::optional<int> code) = 0;
  // Exits with code 0 and starts the program again.
  virtual void request_restart() = 0;
};

// The process-wide emitter of page events. Usable before `run` (events that reach no
// page yet are dropped) and from any thread.
EventEmitter& page_events();

struct ShellOptions {
  // Takes the program's own commands; none: every such name is "not found".
  CommandRouter* router = nullptr;
  // Asked before closing and exiting; none: nothing is refused.
  CloseGuard* guard = nullptr;
  // The set-up hook: runs once on the main thread after the window exists and before
  // the page's first command is served.
  std::function<void(Shell&)> setup;
  // The page's storage (web storage, databases) lives under this folder; unset: the
  // program's local data folder.
  std::filesystem::path local_data_dir;
  // The web view's caches live under this folder; unset: the program's cache folder.
  std::filesystem::path cache_dir;
  // The self-updater's commands ("plugin:updater|<command>"); answers false for a
  // command it does not have. None: every updater command is "not found".
  std::function<bool(std::string_view command, const Payload& payload, const ReplyHandle& reply)> updater;
  // Lets WebKitWebDriver drive the program (`--automation`).
  bool automation = false;
  // The page's files; the program's embedded table when unset.
  const AssetBundle* assets = nullptr;
};

// This run's bridge token, for the end-to-end test program that crafts messages as a
// page would.
std::string_view bridge_token();

// Sets up what the web engine reads from the environment when it starts its processes.
// Call it first in main, before any other thread runs: it changes the environment.
void prepare_engine();

// Reads the shell's own switches from the command line (`--automation`).
void read_switches(int argc, char** argv, ShellOptions& options);

// Runs the program's window until it exits; returns the exit code. A second start
// hands over to the running instance and returns 0.
int run(int argc, char** argv, ShellOptions options);

}  // namespace tamri::shell
