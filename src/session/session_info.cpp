// Building the session-info record and writing it for the page.
#include "session/session_info.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "protocol/features.h"

namespace tamri::session {
namespace {

std::string_view trim(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Each part read as a number, a missing or unreadable part counting as 0.
int compare_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> std::uint64_t {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  while (!a.empty() || !b.empty()) {
    auto x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::string_view headset_model_name(HeadsetModel model) { return model == HeadsetModel::Qmx702 ? "QMX70.2" : "QMX40"; }

std::optional<HeadsetModel> parse_headset_model(std::string_view model_name) {
  std::string name = lower(trim(model_name));
  if (name == "qmx70.2") return HeadsetModel::Qmx702;
  if (name == "qmx40") return HeadsetModel::Qmx40;
  return std::nullopt;
}

std::optional<HeadsetModel> model_from_bt_name(std::string_view bt_name) {
  std::string name = lower(trim(bt_name));
  for (auto [key, model] : {std::pair{std::string_view("qmx70.2"), HeadsetModel::Qmx702},
                            std::pair{std::string_view("qmx40"), HeadsetModel::Qmx40}}) {
    if (name == key) return model;
    if (name.size() > key.size() && name.ends_with(key) && name[name.size() - key.size() - 1] == ' ') return model;
  }
  return std::nullopt;
}

FirmwareGate firmware_gate(HeadsetModel model, std::string_view app_version) {
  std::string minimum = model == HeadsetModel::Qmx702 ? "3.3.0" : "2.21.0";
  auto version = protocol::find_dotted_version(app_version);
  bool blocked = version && compare_versions(*version, minimum) < 0;
  return FirmwareGate{blocked, std::move(minimum)};
}

SessionInfo build_session_info(std::uint64_t session_id, const std::string& device_id, const std::string& bt_name,
                               const protocol::DeviceState& state, bool live_polling) {
  SessionInfo info;
  info.session_id = session_id;
  info.device_id = device_id;
  info.bt_name = bt_name;
  std::optional<HeadsetModel> model;
  if (auto reported = protocol::reported_model_name(state)) model = parse_headset_model(*reported);
  if (!model) model = model_from_bt_name(bt_name);
  if (model) {
    info.model = std::string(headset_model_name(*model));
    if (auto version = protocol::reported_app_version(state)) info.firmware_gate = firmware_gate(*model, *version);
  }
  info.live_polling = live_polling;
  info.state = state;
  return info;
}

std::string model_debug(const std::optional<std::string>& model_name) {
  if (!model_name) return "None";
  auto model = parse_headset_model(*model_name);
  if (!model) return "None";
  return *model == HeadsetModel::Qmx702 ? "Some(Qmx702)" : "Some(Qmx40)";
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
  return fmt::format("BatteryState {{ supported: {}, levels: [{}], percent: {} }}",
                     fmt::format("[{}]", fmt::join(battery.supported, ", ")), levels,
                     battery.percent ? fmt::format("Some({})", *battery.percent) : std::string("None"));
}

}  // namespace tamri::session
