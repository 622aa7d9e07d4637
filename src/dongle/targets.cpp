// Storing the control target the watcher read through a dongle's tunnel, and
// republishing the dongle's live record when it changed.
#include "dongle/service.h"
#include "logging/log.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::targets";
using logging::field;
}  // namespace

void build_control_target(DongleService& service, const dongle_protocol::DongleId& id, TargetRecord record) {
  auto& state = service.state();
  const auto previous = state.store_target(id, record);
  if (previous && same_target(*previous, record)) return;
  if (const auto* page = record.target_page()) {
    TLOG_INFO("dongle control target", field("device_id", format_bt_address(id)), field("valid", page->present),
              field("route", page->route), field("can_attempt", page->available),
              field("reason", page->reason), field("upgrade", page->upgrade));
  }
  const auto published = state.control_state(id);
  const bool tunnel = state.has_tunnel(id);
  if (!published) return;
  DongleLive live = build_dongle_live(id, *published, tunnel, record);
  state.record_live(id, live);
  service.events->emit_dongle_event(event::Live{std::move(live)});
}

}  // namespace tamri::dongle
