// The simulated headset's profile read from JSON, as the simulated programs take it.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/sim_headset.h"

namespace tamri::sim {

// The profile's own names; every key may be left out:
//   "features" [[id, version], …], "features_per_page", "app_version", "serial", "variant",
//   "battery", "name_model", "name_prefix", "eq_bands", "max_rx_packet".
HeadsetProfile read_headset_profile(const nlohmann::json& j);

}  // namespace tamri::sim
