// Keeps the program open while a headset or dongle firmware update is prepared or runs:
// the decisions behind the window-close and exit handlers, and the probe that stops a
// dongle update from starting during a headset update. Nothing here ever waits.
#pragma once

#include <string_view>

#include "api/app.h"
#include "commands/app_state.h"

namespace tamri::commands {

// True while the AppState lock is held, an update is being prepared, or the update task
// has not finished. Logs nothing, sends nothing.
bool headset_busy_probe(AppState& state);
// The same over the registered AppState (none registered: false).
bool headset_busy_probe(api::App& app);

// Whether a close ("window close") or code-less exit ("quit") request must be refused:
// the headset probe above, then the registered dongle::DongleUpgradeGate.
// On refusal logs WARN "<what> refused: a firmware upgrade is in progress" and emits
// "upgrade://close-blocked" with null (a failed emission is dropped).
bool refuse_during_upgrade(api::App& app, std::string_view what);

}  // namespace tamri::commands
