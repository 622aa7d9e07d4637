// The headset's side of a firmware update, for the simulated headset: it checks the file
// id, asks for the image in scripted data requests, checks every DATA byte and the last
// flag, validates, reboots, commits, and can be scripted with the headset's questions,
// not-ready answers, device errors, ignored aborts, drops, silence and malformed packets
// at any step. It reads every update packet with its own code and answers one that breaks
// its layout with an error. It records whether it committed the whole image unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/gaia.h"

namespace tamri::sim {

// A fault at one step: "sync", "start", "data:N" (the N-th data request, from 0),
// "validation", "transfer_complete", "reboot" (the post-reboot in-progress answer),
// "commit", "warning_ack" (the acknowledgement of a warning or error the headset reported).
struct UpgradeFault {
  enum class Kind : std::uint8_t { Drop, DeviceError, Silence, Malformed };
  std::string step;
  Kind kind = Kind::Drop;
  std::uint16_t code = 0x0030;  // DeviceError
  int times = 1;
};

struct UpgradeScript {
  std::vector<std::uint8_t> image;      // what the headset must end up with
  std::uint32_t request_size = 0;       // bytes per data request; 0: all that is left
  int validation_polls = 1;             // IS_VALIDATION_DONE_CFM answers before the transfer completes
  std::uint16_t validation_delay_ms = 5;
  std::chrono::milliseconds reboot_down{50};  // connects refused after the reboot
  bool no_return = false;               // never comes back after the reboot
  int not_ready = 0;                    // START_CFM status 9 this many times
  std::vector<std::uint16_t> warnings;  // ERROR_WARN_IND codes answered to SYNC_REQ, one per sync
  bool ignore_abort = false;
  std::uint8_t protocol_version = 4;
  std::vector<UpgradeFault> faults;
};

struct UpgradeRecord {
  bool committed = false;
  bool committed_whole = false;  // the whole image, unchanged, at commit
  bool file_id_ok = true;
  std::vector<std::string> data_errors;
  int data_requests = 0;
  int syncs = 0;
  int reboots = 0;
  std::uint64_t data_bytes = 0;
};

// What the headset does after one upgrade packet.
struct UpgradeReaction {
  std::vector<protocol::GaiaPacket> packets;
  std::optional<std::string> refusal;             // the packet broke its layout (answered with an error)
  bool drop = false;                              // drops the link after sending
  std::optional<std::chrono::milliseconds> reboot;  // drops the link and refuses connects
  bool gone = false;                              // reboots and never returns
};

class SimUpgrade {
 public:
  void script(UpgradeScript script);
  // A GAIA packet of the update (0x0C00, 0x0C01, 0x0C02); none for any other.
  std::optional<UpgradeReaction> on_packet(const protocol::GaiaPacket& packet);
  // The link dropped (not by the headset's own reboot).
  void on_link_lost() {}
  UpgradeRecord record() const { return record_; }

 private:
  std::optional<UpgradeFault> fault_at(const std::string& step);
  std::optional<protocol::GaiaPacket> next_data_request();
  UpgradeReaction handle_vmu(std::uint8_t opcode, const std::vector<std::uint8_t>& payload);

  UpgradeScript script_;
  UpgradeRecord record_;
  std::uint8_t resume_point_ = 0;
  std::vector<std::uint8_t> stored_;
  std::vector<bool> written_;
  std::uint32_t write_pos_ = 0;
  std::uint32_t owed_ = 0;
  std::size_t warnings_sent_ = 0;
  int not_ready_sent_ = 0;
};

}  // namespace tamri::sim
