// The program's whole command table as the application builds it: every command the page
// may call, each running where the table of commands says, at once on the calling thread
// or as a task.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/dispatcher.h"
#include "lib.h"
#include "runtime/runtime.h"

namespace tamri {
namespace {

// Accepts each event and drops it, since the test only asks how commands are registered and runs
// none of them.
class QuietEvents final : public EventSink {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

TEST(CommandTable, EveryCommandRunsWhereTheTableSays) {
  using api::Runs;
  // The expected registrations. A new command needs a row here, and the total below has to rise
  // with it, as does the sync count if it runs on the calling thread.
  const std::map<std::string, Runs, std::less<>> table{
      {"discover", Runs::Task}, {"pair", Runs::Task}, {"connect", Runs::Task}, {"disconnect", Runs::Task},
      {"connected_headsets", Runs::Task}, {"default_output", Runs::Task}, {"check_firmware", Runs::Task},
      {"stage_firmware_file", Runs::Task}, {"start_upgrade", Runs::Task}, {"confirm", Runs::Task},
      {"abort", Runs::Task}, {"upgrade_active", Runs::Task}, {"get_device_snapshot", Runs::Task},
      {"set_live_polling", Runs::Task}, {"refresh_device", Runs::Task}, {"anc_set_mode", Runs::Task},
      {"anc_set_transparency_step", Runs::Task}, {"eq_select_set", Runs::Task}, {"eq_set_custom_enabled", Runs::Task},
      {"eq_set_band_gain", Runs::Task}, {"eq_set_gains", Runs::Task}, {"multipoint_set", Runs::Task},
      {"prompt_volume_set", Runs::Task}, {"auracast_scan_start", Runs::Task}, {"auracast_scan_stop", Runs::Task},
      {"auracast_join", Runs::Task}, {"auracast_set_code", Runs::Task}, {"auracast_leave", Runs::Task},
      {"device_name_set_prefix", Runs::Task}, {"device_reset_pairings", Runs::Task},
      {"device_factory_reset", Runs::Task}, {"list_dongles", Runs::Sync}, {"dongle_set_mode", Runs::Task},
      {"dongle_set_local_mic_mute", Runs::Task}, {"dongle_start_pairing", Runs::Task},
      {"dongle_check_firmware", Runs::Task}, {"dongle_start_upgrade", Runs::Task}, {"dongle_abort_upgrade", Runs::Sync},
      {"soundscape_list", Runs::Sync}, {"soundscape_refresh", Runs::Sync}, {"soundscape_download", Runs::Sync},
      {"soundscape_play", Runs::Sync}, {"soundscape_pause", Runs::Sync}, {"soundscape_resume", Runs::Sync},
      {"soundscape_seek", Runs::Sync}, {"soundscape_state", Runs::Sync}, {"soundscape_storage", Runs::Sync},
      {"soundscape_delete_downloads", Runs::Sync}, {"soundscape_marks", Runs::Sync}, {"soundscape_mark", Runs::Sync},
      {"soundscape_artwork", Runs::Task}, {"eq_presets_get", Runs::Task}, {"eq_presets_set", Runs::Task},
      {"send_feedback", Runs::Task}, {"leaderboard_fetch", Runs::Task}, {"leaderboard_submit", Runs::Task},
      {"leaderboard_can_submit", Runs::Sync}, {"update_channel", Runs::Sync}, {"staging_update_check", Runs::Task},
      {"staging_update_install", Runs::Task}, {"installer_language", Runs::Sync}, {"app_build_info", Runs::Sync},
      {"crash_logging_get", Runs::Sync}, {"crash_logging_set", Runs::Sync}, {"set_ui_context", Runs::Sync},
  };
  // A map keeps one entry per name, so a row written twice by mistake would make this count fall
  // short of the rows listed.
  ASSERT_EQ(table.size(), 65u);
  // The runtime and the event sink are declared before the application, so they are destroyed
  // after it; the application is built with both.
  runtime::Runtime rt;
  QuietEvents events;
  // The function given here runs whatever it receives at once on the calling thread, so no
  // separate loop is needed to serve it.
  auto built = build_application(events, [](std::function<void()> task) { task(); }, rt.executor(), nullptr);
  std::size_t sync = 0;
  for (const auto& [name, runs] : table) {
    // A name that was never registered has no value to return and so differs from both kinds,
    // which makes a missing command fail with its name.
    EXPECT_EQ(built.dispatcher->runs(name), runs) << name;
    // Adds one for a sync command and nothing for a task.
    sync += runs == Runs::Sync;
  }
  // The other 44 of the 65 run as tasks.
  EXPECT_EQ(sync, 21u);
  // Stops the runtime while the application and the event sink still exist.
  rt.stop();
}

}  // namespace
}  // namespace tamri
