// The session record's JSON.
#include "protocol/session_info.h"

namespace tamri::protocol {

using nlohmann::ordered_json;

// The name record is itself optional, so it is tested before its model is read.
std::optional<std::string> reported_model_name(const DeviceState& state) {
  if (!state.name) return std::nullopt;
  return state.name->model;
}

std::optional<std::string> reported_app_version(const DeviceState& state) { return state.info.app_version_raw; }

ordered_json session_info_to_json(const SessionInfo& info) {
  // An absent gate, minimum or model is written as null, so its key is present in every record.
  ordered_json gate = nullptr;
  if (info.firmware_gate) {
    gate = ordered_json{{"blocked", info.firmware_gate->blocked},
                        {"minimum", info.firmware_gate->minimum ? ordered_json(*info.firmware_gate->minimum)
                                                                : ordered_json(nullptr)}};
  }
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string; an entry of another shape would turn the record into an array.
  return {{"sessionId", info.session_id},
          {"deviceId", info.device_id},
          {"btName", info.bt_name},
          {"model", info.model ? ordered_json(*info.model) : ordered_json(nullptr)},
          {"firmwareGate", std::move(gate)},
          {"livePolling", info.live_polling},
          {"state", device_snapshot_json(info.state)}};
}

expected<std::string, std::string> session_info_json(const SessionInfo& info) {
  try {
    // Indent -1 puts the text on one line, and the replace handler substitutes invalid UTF-8
    // instead of throwing.
    return session_info_to_json(info).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace tamri::protocol
