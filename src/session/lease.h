// The firmware update's view of the session's link: a HeadsetLink whose sends travel
// through the session actor, and the reopener with which the update asks the session
// for a fresh lease after the headset rebooted or the link dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_queue.h"
#include "session/commands.h"
#include "transport/headset_link.h"

namespace tamri::session {

class LinkLease final : public transport::HeadsetLink {
 public:
  // `executor` runs the task that delivers the end of the lease when the command
  // channel is full at release.
  LinkLease(runtime::Executor executor, CommandSender commands, const LeaseGrant& grant);
  ~LinkLease() override;

  boost::asio::awaitable<tamri::expected<void, transport::TransportError>> send(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<tamri::expected<void, transport::TransportError>> close() override;
  std::optional<std::size_t> max_payload() const override { return max_payload_; }
  std::shared_ptr<transport::UpgradeStream> upgrade_stream() const override { return upgrade_stream_; }

  std::uint64_t lease_id() const { return lease_id_; }

 private:
  runtime::Executor executor_;
  std::optional<std::size_t> max_payload_;
  CommandSender commands_;
  std::uint64_t lease_id_;
  std::shared_ptr<transport::UpgradeStream> upgrade_stream_;
  std::atomic<bool> closed_{false};
};

// The update's reopener: asks the session to reconnect after the headset's reboot and to
// lease the new link.
class SessionLeaseReopener final : public transport::LinkReopener {
 public:
  SessionLeaseReopener(runtime::Executor executor, CommandSender commands, std::uint64_t lease_id);
  boost::asio::awaitable<std::optional<transport::OpenedLink>> reopen() override;
  std::uint64_t lease_id() const;

 private:
  runtime::Executor executor_;
  CommandSender commands_;
  mutable std::mutex mutex_;
  std::uint64_t lease_id_;
};

struct LeasedLink {
  std::shared_ptr<transport::HeadsetLink> link;
  runtime::Receiver<Bytes> incoming;
  std::shared_ptr<SessionLeaseReopener> reopener;
  std::uint64_t lease_id = 0;
};

LeasedLink link_lease_from_grant(runtime::Executor executor, CommandSender commands, LeaseGrant grant);

// Asks the session for a lease: the grant, or the actor's refusal.
boost::asio::awaitable<LeaseAnswer> begin_lease(const CommandSender& commands);

}  // namespace tamri::session
