// The simulated headset's profile and firmware update script read from JSON, and its
// update record written as JSON, as the simulated programs take and give them.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/sim_headset.h"

namespace tamri::sim {

// The profile's own names; every key may be left out:
//   "features" [[id, version], …], "features_per_page", "app_version", "serial", "variant",
//   "battery", "name_model", "name_prefix", "eq_bands", "max_rx_packet".
HeadsetProfile read_headset_profile(const nlohmann::json& j);

// The update's side of the headset: "image_file" (the image it must end up with),
// "request_size", "validation_polls", "validation_delay_ms", "reboot_ms", "no_return",
// "not_ready", "warnings" [codes], "ignore_abort", "faults" [{"step", "kind", "code", "times"}]
// ("kind": "drop", "device_error", "silence" or "malformed").
UpgradeScript read_upgrade_script(const nlohmann::json& j);
// {"committed", "committed_whole", "file_id_ok", "data_errors", "data_requests", "syncs",
//  "reboots", "data_bytes"}
nlohmann::json upgrade_record_json(const UpgradeRecord& record);

}  // namespace tamri::sim
