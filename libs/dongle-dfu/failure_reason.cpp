/*
 * Maps a failed update and a phase to fixed snake_case texts, with no state of its own. std::visit
 * needs a call operator for each failure alternative, so a new one without a text does not
 * compile.
 */
#include "dongle-dfu/failure_reason.h"

#include <fmt/format.h>

namespace tamri::dongle_dfu {

std::string upgrade_failure_reason(const UpgradeFailure& failure) {
  struct Visit {
    std::string operator()(const failure::ConnectFailed&) const { return "connect_failed"; }
    std::string operator()(const failure::Protocol& p) const {
      // These two codes stand without the prefix; "malformed_packet", say, becomes
      // "protocol_malformed_packet".
      if (p.code == "sync_id_different" || p.code == "reboot_not_happening") return p.code;
      return "protocol_" + p.code;
    }
    std::string operator()(const failure::UserAborted&) const { return "user_aborted"; }
    std::string operator()(const failure::RevertedAfterReboot&) const { return "reverted_after_reboot"; }
    std::string operator()(const failure::Link& l) const {
      switch (l.error.kind) {
        case LinkError::Kind::Io: return "link_io_error";
        case LinkError::Kind::Timeout: return "link_timeout";
        default: return "link_disconnected";
      }
    }
    // The width is a minimum: code 5 gives 0x05, while 0x1234 keeps its four digits.
    std::string operator()(const failure::DeviceError& d) const { return fmt::format("device_error_0x{:02x}", d.code); }
  };
  return std::visit(Visit{}, failure);
}

std::string_view phase_name(DfuPhase phase) {
  switch (phase) {
    case DfuPhase::Preparing: return "preparing";
    case DfuPhase::Connecting: return "connecting";
    case DfuPhase::Transferring: return "transferring";
    case DfuPhase::Validating: return "validating";
    case DfuPhase::Rebooting: return "rebooting";
    case DfuPhase::Committing: return "committing";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "committing";
}

}  // namespace tamri::dongle_dfu
