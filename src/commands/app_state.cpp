// The AppState tests and the connected-headset record.
#include "commands/app_state.h"

#include "protocol/features.h"
#include "protocol/headset_model.h"

namespace tamri::commands {

// Answers whether a headset update is under way and keeps the record of the connected headset. The
// busy test reads fields the caller has already locked; its non-waiting form takes the lock itself
// and counts a failed try as busy. The record is built once from a ready session, then copied out
// or cleared.
bool upgrade_busy(const AppStateFields& fields) {
  if (fields.preparing) return true;
  return fields.upgrade_task && fields.upgrade_task->join.valid() && !fields.upgrade_task->join.is_finished();
}

bool upgrade_busy_now(AppState& state) {
  auto fields = state.try_lock();
  if (!fields) return true;
  return upgrade_busy(**fields);
}

void clear_headset_record(AppStateFields& fields) {
  // The abort mark is set only during preparation; an update task that already exists has to be
  // stopped through its own notify.
  fields.connected_headset.reset();
  if (fields.preparing) fields.abort_requested = true;
}

std::optional<ConnectedHeadset> clone_connected_headset(const AppStateFields& fields) {
  return fields.connected_headset;
}

ConnectedHeadset headset_record_from_info(const protocol::SessionInfo& info) {
  ConnectedHeadset record;
  record.device_id = info.device_id;
  record.name = info.bt_name;
  // The model from the Bluetooth name only: the name the headset reported is not used.
  if (auto model = protocol::model_from_bt_name(info.bt_name)) record.model = protocol::headset_model_key(*model);
  const auto& device = info.state.info;
  // A parsed version wins; otherwise the dotted part of the raw text is used, or the whole raw
  // text when it holds none.
  if (device.firmware_version) {
    record.firmware_version = *device.firmware_version;
  } else if (device.app_version_raw) {
    const auto dotted = protocol::find_dotted_version(*device.app_version_raw);
    record.firmware_version = dotted ? std::string(*dotted) : *device.app_version_raw;
  }
  record.battery_percent = info.state.battery.percent.value_or(0);
  return record;
}

gaia_runtime::DriverMessage driver_message_of(const ConfirmAnswer& answer) {
  return gaia_runtime::driver_message::Confirm{answer.kind, answer.proceed};
}

}  // namespace tamri::commands
