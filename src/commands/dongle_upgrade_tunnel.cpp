/*
 * Answers an update's questions about a headset behind a dongle and holds the dongle's upgrade
 * lease for it. Both methods find the dongle by its id in the shared registry. One reads the
 * target afresh and reduces it to the fields the update checks; the other takes the lease and
 * hands back a callback that ends it.
 */
#include "commands/dongle_upgrade_tunnel.h"

#include <variant>

namespace tamri::commands {

namespace tunnel = dongle::tunnel;
using boost::asio::awaitable;

namespace {

// Ends the lease once; a guard still held when the update lets go of it sends END itself.
awaitable<void> end_lease(std::shared_ptr<std::optional<tunnel::LeaseGuard>> guard) {
  if (!guard->has_value()) co_return;
  // The guard is taken out and the optional emptied before the wait, so a second call made
  // meanwhile finds nothing to end. Moving alone would leave the optional holding a value.
  tunnel::LeaseGuard held(std::move(**guard));
  guard->reset();
  co_await tunnel::end_upgrade_lease(std::move(held));
}

}  // namespace

awaitable<std::optional<UpgradeTarget>> DongleUpgradeTunnel::refresh_dongle_target(dongle_protocol::DongleId id) {
  using Outcome = tunnel::TargetRefresh::Outcome;
  auto refreshed = co_await tunnel::refresh_dongle_target(registry_, id);
  // Not read again (its warning logged), or no target to look at: the check is skipped.
  if (!refreshed || refreshed->outcome == Outcome::NotReadAgain) co_return std::nullopt;
  UpgradeTarget out;
  out.page_valid = refreshed->outcome != Outcome::PageInvalid;
  const auto* view = refreshed->target ? std::get_if<tunnel::TargetView>(&*refreshed->target) : nullptr;
  // An invalid page is still reported without a view, with page_valid false; a valid page without
  // one gives no answer.
  if (!view) {
    if (out.page_valid) co_return std::nullopt;
    co_return out;
  }
  out.capabilities = view->capabilities;
  out.link_kind = view->page.route;
  out.linked = view->page.present ? 1 : 0;
  out.ready = view->page.upgrade ? 1 : 0;
  co_return out;
}

awaitable<HeadsetUpgradeLease> DongleUpgradeTunnel::begin_headset_upgrade_lease(dongle_protocol::DongleId id) {
  HeadsetUpgradeLease out;
  // This error stands when the dongle has no channel or no current session; a transport failure
  // below replaces it.
  out.error = tunnel::tunnel_closed_error();
  auto channel = registry_->dongle_registry_get_arc(id);
  if (!channel || !channel->current_session()) co_return out;
  auto taken = co_await tunnel::take_upgrade_lease(registry_, id, channel);
  if (!taken) {
    if (taken.error().transport) {
      out.kind = HeadsetUpgradeLease::Kind::Failed;
      out.error = *taken.error().transport;
    } else {
      out.kind = HeadsetUpgradeLease::Kind::Refused;
      out.status = taken.error().status;
    }
    co_return out;
  }
  out.kind = HeadsetUpgradeLease::Kind::Granted;
  out.lease_id = *taken;
  // Copies of the callback share this one guard, so the first call through any of them ends the
  // lease and later calls do nothing.
  auto guard = std::make_shared<std::optional<tunnel::LeaseGuard>>();
  guard->emplace(registry_, id, channel->executor);
  out.end = [guard]() { return end_lease(guard); };
  co_return out;
}

}  // namespace tamri::commands
