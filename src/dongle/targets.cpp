// Storing the control target the watcher read through a dongle's tunnel, and
// republishing the dongle's live record when it changed.
#include "dongle/service.h"
#include "logging/log.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::targets";
using logging::field;
}  // namespace

void build_control_target(DongleService& service, const DongleId& id, TargetRecord record) {
  std::optional<TargetRecord> previous;
  {
    std::lock_guard lock(service.targets->lock);
    auto [it, inserted] = service.targets->records.try_emplace(id, record);
    if (!inserted) {
      previous = std::move(it->second);
      it->second = record;
    }
  }
  if (previous && same_target(*previous, record)) return;
  if (const auto* page = record.target_page()) {
    TLOG_INFO("dongle control target", field("device_id", format_bt_address(id)), field("valid", page->present),
              field("route", page->route), field("can_attempt", page->available),
              field("reason", page->reason), field("upgrade", page->upgrade));
  }
  std::optional<ControlState> state;
  {
    std::lock_guard lock(service.controls_lock);
    if (auto it = service.controls.find(id); it != service.controls.end()) {
      if (auto published = it->second->state().borrow(); published && *published) state = **published;
    }
  }
  bool tunnel = false;
  {
    std::lock_guard lock(service.inventory_lock);
    if (auto it = service.inventory.attached.find(id); it != service.inventory.attached.end()) tunnel = it->second.tunnel;
  }
  if (!state) return;
  DongleLive live = build_dongle_live(id, *state, tunnel, record);
  {
    std::lock_guard lock(service.live->lock);
    service.live->records.insert_or_assign(id, live);
  }
  service.events->emit_dongle_event(event::Live{std::move(live)});
}

}  // namespace tamri::dongle
