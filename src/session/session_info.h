// Building the page's record of a session (protocol::SessionInfo) from the device
// state: the headset model and the firmware gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "protocol/device_state.h"
#include "protocol/session_info.h"
#include "session/session_error.h"

namespace tamri::session {

using protocol::FirmwareGate;

using protocol::SessionInfo;
using SessionInfoPtr = std::shared_ptr<const SessionInfo>;

// Model from the name the headset reported, else from the Bluetooth name; the gate
// when a model and the application version are known.
SessionInfo build_session_info(std::uint64_t session_id, const std::string& device_id, const std::string& bt_name,
                               const protocol::DeviceState& state, bool live_polling);

using protocol::session_info_json;
using protocol::session_info_to_json;

// Log forms: Some(Qmx702) / None, Some("3.3.0") / None, the battery record.
std::string model_debug(const std::optional<std::string>& model_name);
std::string optional_text_debug(const std::optional<std::string>& text);
std::string battery_debug(const protocol::BatteryState& battery);

}  // namespace tamri::session
