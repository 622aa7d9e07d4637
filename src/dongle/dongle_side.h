// What the rest of the program uses of the dongle service: the headsets reached through
// attached dongles, the connector of their routes, and whether a dongle firmware upgrade
// runs or keeps the program open. The service implements both interfaces and is
// registered under each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamri::session {
class LinkConnector;
}  // namespace tamri::session

namespace tamri::dongle {

// A headset reached through an attached dongle.
struct DongleHeadset {
  std::string id;    // "dongle:" + the dongle's identifier
  std::string name;  // may be empty
  std::optional<std::string> address;  // the headset's own Bluetooth address
  bool operator==(const DongleHeadset&) const = default;
};

// What the connection commands use of the dongle service, registered under the context
// key "dongles".
class DongleSide {
 public:
  virtual ~DongleSide() = default;
  // Whether a dongle firmware upgrade runs. Never waits long.
  virtual bool is_upgrade_running() = 0;
  // The headsets reached through attached dongles, sorted by id.
  virtual std::vector<DongleHeadset> connected_dongle_headsets() = 0;
  // The connector of a "dongle:" route (opens the tunnel to the dongle's headset).
  virtual std::shared_ptr<session::LinkConnector> dongle_connector() = 0;
};

// The dongle side until a dongle service registers: no upgrade, no headsets, and every
// tunnel refused as unreachable.
class NoDongles final : public DongleSide {
 public:
  bool is_upgrade_running() override { return false; }
  std::vector<DongleHeadset> connected_dongle_headsets() override { return {}; }
  std::shared_ptr<session::LinkConnector> dongle_connector() override;
};

// What the close guard asks the dongle service. The service is registered under this
// type too once the set-up hook has made it.
class DongleUpgradeGate {
 public:
  virtual ~DongleUpgradeGate() = default;
  // True while the service's lock is held elsewhere or a dongle upgrade job exists.
  virtual bool dongle_upgrade_blocks_close() = 0;
};

}  // namespace tamri::dongle
