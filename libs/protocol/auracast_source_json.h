// Reading the AuracastSource the page sends back to join a broadcast: an object with
// the six fields or an array of six values, checked strictly.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "protocol/device_state.h"

namespace tamri::protocol {

// Reads an already parsed value. Unknown object fields are ignored; a missing field,
// a wrong type, a value out of its type's range or an array of another length is an
// error whose text names the problem.
expected<AuracastSource, std::string> auracast_source_from_json(const nlohmann::json& value);

}  // namespace tamri::protocol
