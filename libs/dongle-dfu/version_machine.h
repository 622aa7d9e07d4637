// The dongle version query over the update collection: status, VERSION_REQ, VERSION_EXTRA_REQ.
#pragma once

#include <cstdint>

#include "dongle-dfu/dfu_types.h"

namespace tamri::dongle_dfu {

enum class VersionState : std::uint8_t {
  Idle = 0,
  QueryingStatus = 1,
  AwaitingVersion = 2,
  AwaitingVersionExtra = 3,
  Done = 4,
};

struct VersionQueryMachine {
  VersionState state = VersionState::Idle;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t ps_config = 0;
};

DfuActions version_machine_step(VersionQueryMachine& machine, const DongleDfuInput& input);

// The driver's entry for the version query; the same step.
inline DfuActions step_version_query(VersionQueryMachine& machine, const DongleDfuInput& input) {
  return version_machine_step(machine, input);
}

}  // namespace tamri::dongle_dfu
