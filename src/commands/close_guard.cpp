// Close and exit refusals during firmware updates.
#include "commands/close_guard.h"

#include <string>

#include "dongle/dongle_side.h"
#include "logging/log.h"

namespace tamri::commands {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib";
}  // namespace

bool headset_busy_probe(commands::AppState& state) { return commands::upgrade_busy_now(state); }

bool headset_busy_probe(api::App& app) {
  auto state = app.states().get<commands::AppState>();
  return state && headset_busy_probe(*state);
}

bool refuse_during_upgrade(api::App& app, std::string_view what) {
  bool refuse = headset_busy_probe(app);
  if (!refuse) {
    // Before the set-up hook has registered the dongle service only the headset test applies.
    if (auto dongles = app.states().get<dongle::DongleUpgradeGate>()) refuse = dongles->dongle_upgrade_blocks_close();
  }
  if (!refuse) return false;

  const std::string message = std::string(what) + " refused: a firmware upgrade is in progress";
  TLOG_WARN(message);
  (void)app.events().emit("upgrade://close-blocked", "null");
  return true;
}

}  // namespace tamri::commands
