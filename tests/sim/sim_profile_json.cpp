/*
 * Builds the simulated headset's profile and update script from JSON objects and turns a finished
 * update's record back into JSON. The profile reader touches a field just when its key is present,
 * so the struct's own defaults stand for the rest, while the script reader brings its own
 * fallbacks for the plain values. A key that is present with a value of the wrong type makes the
 * JSON library throw. The functions share no state.
 */
#include "sim/sim_profile_json.h"

#include <fstream>
#include <iterator>

namespace tamri::sim {

HeadsetProfile read_headset_profile(const nlohmann::json& j) {
  HeadsetProfile p;
  if (j.contains("features")) {
    // Emptied first, so the given list replaces the default features instead of adding to them; an
    // empty array leaves none.
    p.features.clear();
    for (const auto& f : j["features"]) p.features.push_back({f[0].get<std::uint8_t>(), f[1].get<std::uint8_t>()});
  }
  if (j.contains("features_per_page")) p.features_per_page = j["features_per_page"].get<std::size_t>();
  if (j.contains("app_version")) p.app_version = j["app_version"].get<std::string>();
  if (j.contains("serial")) p.serial = j["serial"].get<std::string>();
  if (j.contains("variant")) p.variant = j["variant"].get<std::string>();
  // The single number becomes a list of one pair whose first member is 0: 80 gives {{0, 80}}.
  if (j.contains("battery")) p.battery_levels = {{0, j["battery"].get<std::uint8_t>()}};
  if (j.contains("name_model")) p.name_model = j["name_model"].get<std::string>();
  if (j.contains("name_prefix")) p.name_prefix = j["name_prefix"].get<std::string>();
  if (j.contains("eq_bands")) p.eq_bands = j["eq_bands"].get<std::uint8_t>();
  if (j.contains("max_rx_packet")) p.max_rx_packet = j["max_rx_packet"].get<std::uint32_t>();
  return p;
}

UpgradeScript read_upgrade_script(const nlohmann::json& j) {
  UpgradeScript u;
  if (j.contains("image_file")) {
    // Binary mode keeps the image's bytes as they are. A file that cannot be opened yields an
    // empty image, not an error.
    std::ifstream in(j["image_file"].get<std::string>(), std::ios::binary);
    u.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  u.request_size = j.value("request_size", 0u);
  u.validation_polls = j.value("validation_polls", 1);
  u.validation_delay_ms = j.value("validation_delay_ms", std::uint16_t{5});
  u.reboot_down = std::chrono::milliseconds(j.value("reboot_ms", 50));
  u.no_return = j.value("no_return", false);
  u.not_ready = j.value("not_ready", 0);
  u.ignore_abort = j.value("ignore_abort", false);
  if (j.contains("warnings"))
    for (const auto& w : j["warnings"]) u.warnings.push_back(w.get<std::uint16_t>());
  if (j.contains("faults"))
    for (const auto& f : j["faults"]) {
      UpgradeFault fault;
      fault.step = f.value("step", std::string());
      // A missing kind and an unknown word both end up as Drop.
      const std::string kind = f.value("kind", std::string("drop"));
      fault.kind = kind == "device_error" ? UpgradeFault::Kind::DeviceError
                   : kind == "silence"    ? UpgradeFault::Kind::Silence
                   : kind == "malformed"  ? UpgradeFault::Kind::Malformed
                                          : UpgradeFault::Kind::Drop;
      fault.code = f.value("code", std::uint16_t{0x0030});
      fault.times = f.value("times", 1);
      u.faults.push_back(fault);
    }
  return u;
}

nlohmann::json upgrade_record_json(const UpgradeRecord& r) {
  // Since each inner list is a string followed by a value, the library builds an object here, not
  // an array.
  return {{"committed", r.committed}, {"committed_whole", r.committed_whole}, {"file_id_ok", r.file_id_ok},
          {"data_errors", r.data_errors}, {"data_requests", r.data_requests}, {"syncs", r.syncs},
          {"reboots", r.reboots}, {"data_bytes", r.data_bytes}};
}

}  // namespace tamri::sim
