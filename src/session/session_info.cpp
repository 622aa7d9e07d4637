// Building the session-info record and writing it for the page.
#include "session/session_info.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "protocol/headset_model.h"

namespace tamri::session {

// Assembles the session record from the device state and formats parts of it for the log. The
// model is settled first because the firmware gate depends on it, and the state is copied in whole
// at the end. The debug helpers only read their arguments and write absent values as None.
SessionInfo build_session_info(std::uint64_t session_id, const std::string& device_id, const std::string& bt_name,
                               const protocol::DeviceState& state, bool live_polling) {
  SessionInfo info;
  info.session_id = session_id;
  info.device_id = device_id;
  info.bt_name = bt_name;
  std::optional<protocol::HeadsetModel> model;
  if (auto reported = protocol::reported_model_name(state)) model = protocol::parse_headset_model(*reported);
  // Also reached when the headset did report a name but it did not parse, since the parse then
  // leaves the model empty.
  if (!model) model = protocol::model_from_bt_name(bt_name);
  if (model) {
    info.model = std::string(protocol::headset_model_name(*model));
    // Without a model or a reported version the gate keeps the default SessionInfo gives it.
    if (auto version = protocol::reported_app_version(state)) info.firmware_gate = protocol::firmware_gate(*model, *version);
  }
  info.live_polling = live_polling;
  info.state = state;
  return info;
}

std::string model_debug(const std::optional<std::string>& model_name) {
  if (!model_name) return "None";
  auto model = protocol::parse_headset_model(*model_name);
  if (!model) return "None";
  // Whatever parses and is not Qmx702 prints as Qmx40, so another model needs its own branch here.
  return *model == protocol::HeadsetModel::Qmx702 ? "Some(Qmx702)" : "Some(Qmx40)";
}

std::string optional_text_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

std::string battery_debug(const protocol::BatteryState& battery) {
  std::string levels;
  for (const auto& l : battery.levels) {
    if (!levels.empty()) levels += ", ";
    levels += fmt::format("BatteryLevel {{ battery_type: {}, level: {} }}", l.battery_type, l.level);
  }
  // Doubled braces print as single ones. Empty lists come out as [] and a missing percent as None.
  return fmt::format("BatteryState {{ supported: {}, levels: [{}], percent: {} }}",
                     fmt::format("[{}]", fmt::join(battery.supported, ", ")), levels,
                     battery.percent ? fmt::format("Some({})", *battery.percent) : std::string("None"));
}

}  // namespace tamri::session
