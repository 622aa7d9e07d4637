#include "sim/sim_profile_json.h"

namespace tamri::sim {

HeadsetProfile read_headset_profile(const nlohmann::json& j) {
  HeadsetProfile p;
  if (j.contains("features")) {
    p.features.clear();
    for (const auto& f : j["features"]) p.features.push_back({f[0].get<std::uint8_t>(), f[1].get<std::uint8_t>()});
  }
  if (j.contains("features_per_page")) p.features_per_page = j["features_per_page"].get<std::size_t>();
  if (j.contains("app_version")) p.app_version = j["app_version"].get<std::string>();
  if (j.contains("serial")) p.serial = j["serial"].get<std::string>();
  if (j.contains("variant")) p.variant = j["variant"].get<std::string>();
  if (j.contains("battery")) p.battery_levels = {{0, j["battery"].get<std::uint8_t>()}};
  if (j.contains("name_model")) p.name_model = j["name_model"].get<std::string>();
  if (j.contains("name_prefix")) p.name_prefix = j["name_prefix"].get<std::string>();
  if (j.contains("eq_bands")) p.eq_bands = j["eq_bands"].get<std::uint8_t>();
  if (j.contains("max_rx_packet")) p.max_rx_packet = j["max_rx_packet"].get<std::uint32_t>();
  return p;
}

}  // namespace tamri::sim
