// The command layer's view of the shared headset helpers: address text, model, version
// order and the firmware gate.
#pragma once

#include "protocol/headset_model.h"
#include "protocol/session_info.h"

namespace tamri::api {

using protocol::compare_firmware_versions;
using protocol::firmware_gate;
using protocol::FirmwareGate;
using protocol::headset_model_key;
using protocol::headset_model_name;
using protocol::HeadsetModel;
using protocol::model_from_bt_name;
using protocol::parse_bt_address;
using protocol::parse_headset_model;

}  // namespace tamri::api
