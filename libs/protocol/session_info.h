// The page's record of a session: identity, model, firmware gate, live polling and
// the device snapshot nested under "state".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "protocol/device_state.h"

namespace tamri::protocol {

// The firmware gate as the session record carries it: written {blocked, minimum}.
struct FirmwareGate {
  bool blocked = false;
  std::optional<std::string> minimum;
  bool operator==(const FirmwareGate&) const = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string device_id;
  std::string bt_name;
  // The recognised model's name ("QMX70.2", "QMX40"); none when not recognised.
  std::optional<std::string> model;
  std::optional<FirmwareGate> firmware_gate;
  bool live_polling = false;
  DeviceState state;
  bool operator==(const SessionInfo&) const = default;
};

// What the session record's builder reads from the device state: the model name the
// headset reported and its application version text.
std::optional<std::string> reported_model_name(const DeviceState& state);
std::optional<std::string> reported_app_version(const DeviceState& state);

// {"sessionId", "deviceId", "btName", "model", "firmwareGate", "livePolling", "state"}
nlohmann::ordered_json session_info_to_json(const SessionInfo& info);
// The same as text; invalid UTF-8 in a name is replaced, never thrown on.
expected<std::string, std::string> session_info_json(const SessionInfo& info);

}  // namespace tamri::protocol
