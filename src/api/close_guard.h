// Keeps the program open while a headset or dongle firmware update is prepared or runs:
// the decisions behind the window-close and exit handlers, and the probe that stops a
// dongle update from starting during a headset update. Nothing here ever waits.
#pragma once

#include <string_view>

#include "api/app.h"
#include "commands/app_state.h"

namespace tamri::api {

// What the close guard asks the dongle service. The service is registered under this
// type too once the set-up hook has made it.
class DongleUpgradeGate {
 public:
  virtual ~DongleUpgradeGate() = default;
  // True while the service's lock is held elsewhere or a dongle upgrade job exists.
  virtual bool dongle_upgrade_blocks_close() = 0;
};

// True while the AppState lock is held, an update is being prepared, or the update task
// has not finished. Logs nothing, sends nothing.
bool headset_busy_probe(commands::AppState& state);
// The same over the registered AppState (none registered: false).
bool headset_busy_probe(App& app);

// Whether a close ("window close") or code-less exit ("quit") request must be refused.
// On refusal logs WARN "<what> refused: a firmware upgrade is in progress" and emits
// "upgrade://close-blocked" with null (a failed emission is dropped).
bool refuse_during_upgrade(App& app, std::string_view what);

}  // namespace tamri::api
