// The dongle upgrade machine: carries one image into the dongle through sync, start,
// data requests, validation, the reboot and the commit. Pure: the driver does the I/O.
#pragma once

#include <cstdint>
#include <span>

#include "dongle-dfu/dfu_types.h"

namespace tamri::dongle_dfu {

// Image bytes per DATA packet: 253 (largest PDU in an output report) - 3 (VMU head) - 1 (last flag).
inline constexpr std::uint32_t kDongleChunkBytes = 249;

enum class UpgradeState : std::uint8_t {
  Idle = 0,
  QueryingStatus = 1,
  Syncing = 2,
  Starting = 3,
  AwaitingDataRequest = 4,
  SendingData = 5,
  LastDataSent = 6,
  Validating = 7,
  ValidationWait = 8,
  AwaitingReboot = 9,
  AwaitingCommitRequest = 10,
  Committing = 11,
  Aborting = 12,
  Done = 13,
};

inline constexpr std::uint8_t kNoResumePoint = 7;

struct DongleUpgradeMachine {
  std::uint32_t file_id = 0;
  std::uint32_t image_length = 0;
  std::uint32_t offset = 0;       // image position up to which data has been sent
  std::uint32_t request_end = 0;  // end of the current data request
  UpgradeState state = UpgradeState::Idle;
  // States 1 and 2: 1 after the link came back from a reboot, else 0;
  // from SYNC_CFM on: the resume point being handled.
  std::uint8_t resume_point = 0;
  std::uint32_t chunk_offset = 0;
  std::uint32_t chunk_length = 0;
  std::uint8_t reboot_retries = 0;
  std::uint8_t last_resume_point = kNoResumePoint;
};

DongleUpgradeMachine new_dongle_upgrade_machine(std::uint32_t file_id, std::uint32_t image_length);

DfuActions upgrade_machine_step(DongleUpgradeMachine& machine, const DongleDfuInput& input);

// SHA-256 of the image, first four bytes big-endian; 0 becomes 1.
std::uint32_t dongle_file_id(std::span<const std::uint8_t> image);

// The dongle's SYNC_REQ carries the identifier big-endian (the headset's is little-endian).
VmuPacket encode_dongle_sync_req(std::uint32_t file_id);

}  // namespace tamri::dongle_dfu
