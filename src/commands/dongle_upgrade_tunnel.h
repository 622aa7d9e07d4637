// The headset update's view of the dongle tunnel: the target read again through the
// tunnel registry, and the dongle's headset-upgrade lease taken on the dongle's tunnel.
#pragma once

#include <memory>

#include "commands/upgrade.h"
#include "dongle/tunnel/tunnel.h"

namespace tamri::commands {

class DongleUpgradeTunnel final : public UpgradeTunnel {
 public:
  explicit DongleUpgradeTunnel(std::shared_ptr<dongle::tunnel::TunnelRegistry> registry)
      : registry_(std::move(registry)) {}
  // None when the dongle has no tunnel or does not offer the TARGET page: the check is
  // then skipped.
  boost::asio::awaitable<std::optional<UpgradeTarget>> refresh_dongle_target(dongle_protocol::DongleId id) override;
  // Failed with "dongle tunnel closed" when the dongle has no tunnel or no open session.
  boost::asio::awaitable<HeadsetUpgradeLease> begin_headset_upgrade_lease(dongle_protocol::DongleId id) override;

 private:
  std::shared_ptr<dongle::tunnel::TunnelRegistry> registry_;
};

}  // namespace tamri::commands
